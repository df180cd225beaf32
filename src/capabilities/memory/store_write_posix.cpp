// The managed writer of memory files: flock, re-read conflict check, temporary file, fsync, rename.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/lock_file.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "base/uuid.hpp"
#include "capabilities/memory/detail/confined_fs.hpp"
#include "capabilities/memory/store.hpp"
#include "config/unicode_case.hpp"

namespace quorvel::capabilities::memory {

namespace store_write_detail {

constexpr std::string_view kEditTooBig =
    "memory edit would exceed the 1 MiB review/edit limit; reduce the file before retrying";
constexpr std::string_view kConflict = "memory file changed outside the managed writer; retry after reviewing it";

// The lock folder beside the memory file, with its "*" .gitignore; temporary files live there too,
// so one a crash leaves behind is never committed.
Result<UniqueFd> open_lock_dir(int dir, const MemoryFile& file) {
    const std::string lock_dir(kLockDirName);
    if (::mkdirat(dir, lock_dir.c_str(), confined::dir_mode(file)) != 0 && errno != EEXIST)
        return confined::os_error("creating " + lock_dir, errno);
    UniqueFd locks(::openat(dir, lock_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!locks) {
        if (errno == ELOOP || errno == ENOTDIR) return Error(ErrorKind::invalid_data, std::string(kNotRegular));
        return confined::os_error("opening " + lock_dir, errno);
    }
    QV_TRY(confined::create_once(locks.get(), ".gitignore", "*\n", confined::file_mode(file)));
    return locks;
}

// The exclusive lock on `.memory-locks/<name>.lock`, held while the result lives. Another holder is
// waited for at most `wait.limit`, and a cancelled caller stops waiting.
Result<LockFile> take_lock(int locks, const MemoryFile& file, const LockWait& wait) {
    const std::string name = file.path.filename().string() + ".lock";
    const std::filesystem::path shown = file.path.parent_path() / kLockDirName / name;
    UniqueFd fd(::openat(locks, name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC,
                         file.private_files ? 0600 : 0644));
    if (!fd) {
        if (errno == ELOOP) return Error(ErrorKind::invalid_data, std::string(kNotRegular));
        return confined::os_error("opening " + name, errno);
    }
    const async::CancelToken& cancel = wait.cancel;
    auto lock = LockFile::lock_for(std::move(fd), shown, wait.limit, wait.clock ? *wait.clock : system_clock(),
                                   std::chrono::milliseconds(10), [&cancel] { return cancel.check(); });
    if (!lock && lock.error().kind() == ErrorKind::timed_out)
        return Error(ErrorKind::timed_out, "timed out waiting for the memory lock " + shown.string() +
                                               "; another process holds it, retry when it is done");
    return lock;
}

// Under the lock no other writer of this file is mid-write, so any temporary file of its name is
// left from a writer that died.
void remove_stale_temps(int locks, std::string_view prefix) {
    const int copy = ::dup(locks);
    if (copy < 0) return;
    DIR* listing = ::fdopendir(copy);
    if (!listing) {
        ::close(copy);
        return;
    }
    std::vector<std::string> stale;
    while (const dirent* entry = ::readdir(listing))
        if (std::string_view(entry->d_name).starts_with(prefix)) stale.emplace_back(entry->d_name);
    ::closedir(listing);
    for (const std::string& name : stale) ::unlinkat(locks, name.c_str(), 0);
}

// Whether the file is there; links and other non-files planted in its way are refused.
Result<bool> memory_file_exists(const MemoryFile& file, const std::string& name) {
    UniqueFd dir = QV_TRY(confined::open_parent(file, /*create=*/false));
    if (!dir) return false;
    UniqueFd fd = QV_TRY(confined::open_in(dir.get(), name, kNotRegular));
    return static_cast<bool>(fd);
}

Result<std::string> read_current(int dir, const std::string& name) {
    constexpr std::string_view kTooBig =
        "memory file exceeds the 1 MiB review/edit limit; reduce it with an external editor before retrying";
    UniqueFd fd = QV_TRY(confined::open_in(dir, name, kNotRegular));
    if (!fd) return std::string();
    std::string text = QV_TRY(confined::read_all(fd.get(), kReviewLimit, kTooBig));
    return text;
}

Result<void> write_all(int fd, std::string_view text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return confined::os_error("writing memory file", errno);
        }
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) return confined::os_error("flushing memory file", errno);
    return ok();
}

// Removes the temporary file unless the rename took it.
struct TempFile {
    int dir;
    std::string name;
    bool armed = true;
    ~TempFile() {
        if (armed) ::unlinkat(dir, name.c_str(), 0);
    }
};

Result<void> local_guard(const MemoryFile& file) {
    if (!file.local || is_gitignored(file.path)) return ok();
    UniqueFd dir = QV_TRY(confined::open_parent(file, /*create=*/true));
    return confined::create_once(dir.get(), ".gitignore", "*\n", confined::file_mode(file));
}

}  // namespace store_write_detail

Result<void> edit_document(const MemoryFile& file, const DocumentEdit& edit, const LockWait& wait,
                           const BeforeRecheck& before_recheck) {
    using namespace store_write_detail;
    const std::string name = file.path.filename().string();
    if (name.empty()) return Error(ErrorKind::invalid_input, "memory file has no name");
    // A change that writes nothing into a missing file (a forget, an unknown id) must leave no
    // folders or lock files behind, and must work in a checkout it cannot write to.
    if (!QV_TRY(memory_file_exists(file, name))) {
        MemoryDocument empty = QV_TRY(parse_document(""));
        QV_TRY(edit(empty));
        if (join_document(empty).empty()) return ok();
    }
    QV_TRY(local_guard(file));
    UniqueFd dir = QV_TRY(confined::open_parent(file, /*create=*/true));
    UniqueFd locks = QV_TRY(open_lock_dir(dir.get(), file));
    const LockFile lock = QV_TRY(take_lock(locks.get(), file, wait));
    const std::string temp_prefix = name + ".tmp-";
    remove_stale_temps(locks.get(), temp_prefix);

    const std::string old = QV_TRY(read_current(dir.get(), name));
    if (!utf8::is_valid(old)) return Error(ErrorKind::invalid_data, "stream did not contain valid UTF-8");
    MemoryDocument document = QV_TRY(parse_document(old));
    QV_TRY(edit(document));
    const std::string next = join_document(document);
    if (next.size() > kReviewLimit) return Error(ErrorKind::invalid_data, std::string(kEditTooBig));
    if (next == old) return ok();

    // An existing file keeps its mode; a new one gets what the umask allows.
    std::optional<mode_t> kept_mode;
    struct stat st{};
    if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) kept_mode = st.st_mode & 07777;
    else if (errno != ENOENT) return confined::os_error("reading " + file.path.string(), errno);
    TempFile temp{locks.get(), temp_prefix + new_uuid_v4()};
    UniqueFd out(::openat(locks.get(), temp.name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          kept_mode.value_or(confined::file_mode(file))));
    if (!out) {
        temp.armed = false;
        return confined::os_error("creating a temporary file for " + file.path.string(), errno);
    }
    if (kept_mode && ::fchmod(out.get(), *kept_mode) != 0)
        return confined::os_error("setting the mode of " + temp.name, errno);
    QV_TRY(write_all(out.get(), next));
    out.reset();

    if (before_recheck) before_recheck();
    const std::string again = QV_TRY(read_current(dir.get(), name));
    if (again != old) return Error(ErrorKind::would_block, std::string(kConflict));
    if (::renameat(locks.get(), temp.name.c_str(), dir.get(), name.c_str()) != 0)
        return confined::os_error("replacing " + file.path.string(), errno);
    temp.armed = false;
    ::fsync(dir.get());
    return ok();
}

Result<std::vector<std::string>> forget_matching(const MemoryFile& file, std::string_view keyword,
                                                 const LockWait& wait) {
    const std::string_view trimmed = text::trim(keyword);
    if (trimmed.empty()) return Error(ErrorKind::invalid_input, "empty forget keyword");
    const std::string needle = config::unicode_lower(trimmed);
    std::vector<std::string> removed;
    auto edit = [&](MemoryDocument& document) -> Result<void> {
        removed.clear();
        std::vector<MemoryLine> kept;
        for (MemoryLine& line : document.lines) {
            if (line.entry && config::unicode_lower(line.entry->content).find(needle) != std::string::npos) {
                removed.push_back(line.entry->content);
                continue;
            }
            kept.push_back(std::move(line));
        }
        document.lines = std::move(kept);
        return ok();
    };
    QV_TRY(edit_document(file, edit, wait));
    return removed;
}

}  // namespace quorvel::capabilities::memory
