// The managed writer of memory files: flock, re-read conflict check, temporary file, fsync, rename.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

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

// The exclusive lock on `.memory-locks/<name>.lock`, held while the descriptor lives.
Result<UniqueFd> take_lock(int dir, const MemoryFile& file) {
    const std::string lock_dir(kLockDirName);
    if (::mkdirat(dir, lock_dir.c_str(), confined::dir_mode(file)) != 0 && errno != EEXIST)
        return confined::os_error("creating " + lock_dir, errno);
    UniqueFd locks(::openat(dir, lock_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!locks) {
        if (errno == ELOOP || errno == ENOTDIR) return Error(ErrorKind::invalid_data, std::string(kNotRegular));
        return confined::os_error("opening " + lock_dir, errno);
    }
    QV_TRY(confined::create_once(locks.get(), ".gitignore", "*\n", confined::file_mode(file)));
    const std::string name = file.path.filename().string() + ".lock";
    UniqueFd lock(::openat(locks.get(), name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC,
                           file.private_files ? 0600 : 0644));
    if (!lock) {
        if (errno == ELOOP) return Error(ErrorKind::invalid_data, std::string(kNotRegular));
        return confined::os_error("opening " + name, errno);
    }
    while (::flock(lock.get(), LOCK_EX) != 0) {
        if (errno != EINTR) return confined::os_error("locking " + name, errno);
    }
    return lock;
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

Result<void> edit_document(const MemoryFile& file, const DocumentEdit& edit, const BeforeRecheck& before_recheck) {
    using namespace store_write_detail;
    const std::string name = file.path.filename().string();
    if (name.empty()) return Error(ErrorKind::invalid_input, "memory file has no name");
    QV_TRY(local_guard(file));
    UniqueFd dir = QV_TRY(confined::open_parent(file, /*create=*/true));
    UniqueFd lock = QV_TRY(take_lock(dir.get(), file));

    const std::string old = QV_TRY(read_current(dir.get(), name));
    if (!utf8::is_valid(old)) return Error(ErrorKind::invalid_data, "stream did not contain valid UTF-8");
    MemoryDocument document = QV_TRY(parse_document(old));
    QV_TRY(edit(document));
    const std::string next = join_document(document);
    if (next.size() > kReviewLimit) return Error(ErrorKind::invalid_data, std::string(kEditTooBig));
    if (next == old) return ok();

    mode_t mode = confined::file_mode(file);
    struct stat st{};
    if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) mode = st.st_mode & 07777;
    else if (errno != ENOENT) return confined::os_error("reading " + file.path.string(), errno);
    TempFile temp{dir.get(), "." + name + ".tmp-" + new_uuid_v4()};
    UniqueFd out(::openat(dir.get(), temp.name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!out) {
        temp.armed = false;
        return confined::os_error("creating a temporary file beside " + file.path.string(), errno);
    }
    if (::fchmod(out.get(), mode) != 0) return confined::os_error("setting the mode of " + temp.name, errno);
    QV_TRY(write_all(out.get(), next));
    out.reset();

    if (before_recheck) before_recheck();
    const std::string again = QV_TRY(read_current(dir.get(), name));
    if (again != old) return Error(ErrorKind::would_block, std::string(kConflict));
    if (::renameat(dir.get(), temp.name.c_str(), dir.get(), name.c_str()) != 0)
        return confined::os_error("replacing " + file.path.string(), errno);
    temp.armed = false;
    ::fsync(dir.get());
    return ok();
}

Result<std::vector<std::string>> forget_matching(const MemoryFile& file, std::string_view keyword) {
    if (text::trim(keyword).empty()) return Error(ErrorKind::invalid_input, "empty forget keyword");
    const std::string needle = config::unicode_lower(keyword);
    std::vector<std::string> removed;
    auto edit = [&](MemoryDocument& document) -> Result<void> {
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
    QV_TRY(edit_document(file, edit));
    return removed;
}

}  // namespace quorvel::capabilities::memory
