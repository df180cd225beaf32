// Seed configuration: validation, the copy that never replaces a configuration, the requirement.
#include "cli/seed_config.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "base/atomic_file.hpp"
#include "base/uuid.hpp"
#include "config/load.hpp"

namespace quorvel::cli {

namespace {

// Gives, for ENOENT, `No such file or directory (os error 2)`. The strerror text is copied at
// once, before another call can reuse its buffer.
std::string os_text(int code) { return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")"; }

// Why the seed cannot be used, or none when it can.
std::optional<std::string> seed_refusal(const std::filesystem::path& seed) {
    Result<config::Config> parsed = config::load_strict(seed);
    if (!parsed) return parsed.error().message();
    if (parsed->default_provider.empty()) return "seed config has no default_provider set";
    if (!parsed->providers.contains(parsed->default_provider)) {
        return "seed config default_provider \"" + parsed->default_provider +
               "\" does not match any [providers.*] entry";
    }
    return std::nullopt;
}

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        // A write may take fewer bytes than asked: of 10, with 4 written, the next round sends the
        // remaining 6.
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// `already_there` is a result and not an error: something else created the target first, it stays
// as it is, and apply_seed_config adds no note.
enum class Placed { copied, already_there };

// Moves `temp` to `target` only while `target` does not exist: a rename that refuses to replace,
// else (a file system without it) a hard link, which refuses the same way. 0 or the errno.
int move_without_replacing(const std::filesystem::path& temp, const std::filesystem::path& target) {
    if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return errno;
    // After a link, `temp` and `target` name the same file, and the unlink in place_new_file takes
    // away only the extra name. After a rename `temp` is already gone, so that unlink finds
    // nothing.
    return ::link(temp.c_str(), target.c_str()) == 0 ? 0 : errno;
}

// The bytes under a temporary name beside `target`, then moved into place unless a file appeared
// there in between. The temporary name is removed either way.
Result<Placed> place_new_file(const std::filesystem::path& target, std::string_view bytes) {
    std::filesystem::path temp = target;
    // `+=` appends to the file name without a separator, so the temporary file stays in the
    // directory of `target`; a rename or hard link cannot cross file systems.
    temp += "." + new_uuid_v4() + ".seed.tmp";
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return Error(ErrorKind::other, os_text(errno));
    // Synced before the move, so that `target` does not appear with contents that were not yet
    // written out.
    bool ok = write_all(fd, bytes) && ::fsync(fd) == 0;
    // Saved before close can overwrite errno; it counts only when `ok` is false.
    int code = errno;
    if (::close(fd) != 0 && ok) {
        ok = false;
        code = errno;
    }
    Result<Placed> outcome = Placed::copied;
    if (!ok) {
        outcome = Error(ErrorKind::other, os_text(code));
    } else if ((code = move_without_replacing(temp, target)) != 0) {
        outcome = code == EEXIST ? Result<Placed>(Placed::already_there) : Error(ErrorKind::other, os_text(code));
    }
    ::unlink(temp.c_str());
    return outcome;
}

}  // namespace

std::optional<std::filesystem::path> seed_config_source(const std::optional<std::filesystem::path>& option,
                                                        const EnvSnapshot& env) {
    if (option) return option;
    std::optional<std::string_view> value = env.get("QUORVEL_SEED_CONFIG");
    if (value && !value->empty()) return std::filesystem::path(std::string(*value));
    return std::nullopt;
}

Result<void> apply_seed_config(const std::filesystem::path& config_path, bool required,
                               const std::optional<std::filesystem::path>& seed, std::string& notes) {
    struct stat info {};
    // Any stat failure counts as absent, a dangling symbolic link included. This test alone does
    // not protect an existing entry; the move in place_new_file does, by refusing to replace it
    // and answering `already_there`.
    const bool present = ::stat(config_path.c_str(), &info) == 0;
    if (!present && seed) {
        if (std::optional<std::string> reason = seed_refusal(*seed)) {
            notes += "Warning: --seed-config ignored (not a valid config): " + *reason + "\n";
        } else {
            Result<std::string> bytes = config::read_config_bytes(*seed);
            Result<void> parent = config_path.has_parent_path()
                                      ? create_directories(config_path.parent_path(), /*private_dirs=*/true)
                                      : Result<void>();
            // The first failure is the one reported: reading the seed, then creating the
            // directory. place_new_file runs only when both succeeded.
            Result<Placed> placed = !bytes    ? Result<Placed>(bytes.error())
                                    : !parent ? Result<Placed>(parent.error())
                                              : place_new_file(config_path, *bytes);
            if (!placed) {
                notes += "Warning: --seed-config could not be applied: " + placed.error().root_message() + "\n";
            } else if (*placed == Placed::copied) {
                notes += "[seed] initialized " + config_path.string() + " from " + seed->string() + "\n";
            }
        }
    }
    // Comes after the seeding, so a configuration just copied in satisfies it; a failed seed leads
    // to an error only here, when the file is still missing.
    if (required) {
        std::error_code ec;
        const bool exists = std::filesystem::exists(config_path, ec);
        // `exists` reports a missing file as false with `ec` clear, so an error here means the
        // path could not be examined.
        if (ec) {
            return Error(ErrorKind::other, ec.message()).context("failed to inspect config file: " + config_path.string());
        }
        if (!exists) return Error(ErrorKind::not_found, "config file not found: " + config_path.string());
    }
    return {};
}

}  // namespace quorvel::cli
