// The home directory, config.toml and its lock file, atomic configuration writes and digests.
#include "config/home.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include "base/atomic_file.hpp"
#include "base/hash.hpp"
#include "base/utf8.hpp"
#include "config/load.hpp"

namespace quorvel::config {
namespace fs = std::filesystem;

namespace {

// Locates the configuration folder, serialises access to config.toml through a separate lock file,
// and replaces the file atomically. A save goes through parsing, folder creation and the atomic
// write in that order, and gives back the model with a digest of the text. Locking is left to the
// caller: ConfigFile::lock hands out a ConfigLock that owns the descriptor, and the lock lasts as
// long as that descriptor stays open.
Error system_error(int code, std::string message) {
    return std::move(errno_error(code, "")).context(std::move(message));
}

Error fs_error(const std::error_code& ec, std::string message) {
    return Error(ec.message()).context(std::move(message));
}

}  // namespace

std::optional<fs::path> profile_dir(const EnvSnapshot& env) {
    if (auto home = env.get("HOME"); home && !home->empty()) return fs::path(std::string(*home));
    std::vector<char> buf(16384);
    passwd pw{};
    passwd* found = nullptr;
    // getpwuid_r also returns 0 when the user has no entry, so `found` must be tested too. The
    // strings in `pw` point into `buf`; the path returned below copies the folder name before
    // `buf` goes away.
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir &&
        found->pw_dir[0] != '\0') {
        return fs::path(found->pw_dir);
    }
    return std::nullopt;
}

bool home_override_is_set(std::string_view value) {
    return value.find_first_not_of(" \t\r\n\v\f") != std::string_view::npos;
}

fs::path home_dir_from(const EnvSnapshot& env, const std::optional<fs::path>& profile) {
    // A value that is not valid UTF-8 is passed over like an unset one. Surrounding blanks only
    // matter for the set-or-unset test: " /data" keeps its leading space.
    if (auto v = env.get("QUORVEL_HOME"); v && home_override_is_set(*v) && utf8::is_valid(*v)) return fs::path(std::string(*v));
    // Without a profile the result is "./.quorvel", which depends on the working directory.
    return (profile ? *profile : fs::path(".")) / ".quorvel";
}

fs::path home_dir() {
    const EnvSnapshot& env = process_env();
    return home_dir_from(env, profile_dir(env));
}

fs::path config_path() { return home_dir() / "config.toml"; }

fs::path lock_path(const fs::path& path) {
    fs::path name = path.filename();
    // "conf/" has an empty file name and gives "conf/config.toml.lock"; replacing the last part of
    // "." or ".." would name a file in the wrong folder.
    if (name.empty() || name == "." || name == "..") return path / "config.toml.lock";
    fs::path out = path;
    // The suffix is appended, not swapped for the extension: "a/config.toml" gives
    // "a/config.toml.lock".
    out.replace_filename(name.native() + ".lock");
    return out;
}

// Relies on `path` being declared before `lock_path`: the second initializer reads the member
// already filled, not the moved-from parameter. The `config::` prefix is needed because the member
// hides the function of the same name.
ConfigFile::ConfigFile(fs::path file) : path(std::move(file)), lock_path(config::lock_path(path)) {}

ConfigFile ConfigFile::default_location() { return ConfigFile(config_path()); }

// The source is left with -1, so its destructor does not close the descriptor that now belongs
// here.
ConfigLock::ConfigLock(ConfigLock&& other) noexcept
    : lock_path_(std::move(other.lock_path_)), fd_(std::exchange(other.fd_, -1)) {}

ConfigLock::~ConfigLock() {
    // Closing is enough to release: the kernel drops a flock lock with the last descriptor of the
    // open file.
    if (fd_ >= 0) ::close(fd_);
}

Result<void> ConfigLock::unlock() {
    // A second call finds -1 and succeeds without doing anything.
    if (fd_ < 0) return ok();
    int rc = ::flock(fd_, LOCK_UN);
    // Saved before close, which may overwrite errno.
    int err = errno;
    ::close(std::exchange(fd_, -1));
    if (rc != 0) return system_error(err, "Failed to unlock config: " + lock_path_.string());
    return ok();
}

Result<ConfigLock> ConfigFile::lock() const {
    QV_TRY(ensure_parent_dir(lock_path));
    // O_CLOEXEC keeps programs started later from inheriting the descriptor and holding the lock
    // beyond this process's use of it.
    int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return system_error(errno, "Failed to open config lock: " + lock_path.string());
    int rc;
    // A signal can interrupt the wait; that is no failure, so the wait starts again.
    do {
        rc = ::flock(fd, LOCK_EX);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        int err = errno;
        ::close(fd);
        return system_error(err, "Failed to lock config: " + lock_path.string());
    }
    return ConfigLock(lock_path, fd);
}

Result<void> ensure_parent_dir(const fs::path& file) {
    fs::path parent = file.parent_path();
    if (parent.empty()) return ok();
    // The home folder holds keys, sessions and logs: folders made here are the owner's alone.
    auto made = create_directories(parent, /*private_dirs=*/true);
    if (!made) return std::move(made).error().context("Failed to create config directory: " + parent.string());
    return ok();
}

Result<void> write_file_atomically(const fs::path& target, std::string_view bytes) {
    fs::path dir = target.parent_path();
    if (dir.empty()) dir = ".";
    // `dir` serves only the error texts, made absolute so that they name a full path. The writer
    // gets `target` itself.
    if (dir.is_relative()) {
        std::error_code ec;
        dir = fs::absolute(dir, ec);
        if (ec) return fs_error(ec, "Failed to create temporary config in " + dir.string());
    }
    // A linked config.toml (a dotfiles repository) is written where the link points, and a new
    // file is private; an existing one keeps the mode its owner gave it.
    AtomicWriteOptions options;
    // A failing stat is taken to mean that the file does not exist yet, which makes the new one
    // private.
    if (auto resolved = resolve_write_target(target)) {
        struct stat st {};
        options.private_file = ::stat(resolved->c_str(), &st) != 0;
    }
    auto file = AtomicFile::create(target, options);
    if (!file) return std::move(file).error().context("Failed to create temporary config in " + dir.string());
    if (auto written = file->write(bytes); !written) {
        return std::move(written).error().context("Failed to write temporary config for " + target.string());
    }
    if (auto committed = file->commit(); !committed) {
        return std::move(committed).error().context("Failed to atomically replace config: " + target.string());
    }
    return ok();
}

std::string text_digest(std::string_view text) { return hash::sha256_hex(text); }

Result<LoadedConfig> save_config_text(const fs::path& target, std::string_view text) {
    // The parse serves as the check and supplies the returned model; its warnings and notices are
    // dropped here.
    auto parsed = QV_TRY(parse_config_text(text, target));
    QV_TRY(ensure_parent_dir(target));
    QV_TRY(write_file_atomically(target, text));
    // The digest covers the text alone, while the model also carries any brand names from the
    // process environment.
    return LoadedConfig{std::move(parsed.config), text_digest(text)};
}

}  // namespace quorvel::config
