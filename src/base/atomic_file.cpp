// Atomic file writes on POSIX.
#include "base/atomic_file.hpp"

#include <cerrno>
#include <fcntl.h>
#include <optional>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

namespace quorvel {
namespace {

namespace fs = std::filesystem;

std::string quoted(const fs::path& path) { return path.string(); }

Result<void> fsync_dir(const fs::path& dir) {
    // A bare name such as "a.json" has an empty parent path, which stands for the current folder;
    // open() on an empty string would fail.
    const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno_error(errno, "opening folder " + quoted(dir));
    const int rc = ::fsync(fd);
    // Saved at once, since close() may overwrite errno.
    const int code = errno;
    ::close(fd);
    // Some file systems cannot sync folders; the rename itself has happened.
    if (rc != 0 && code != EINVAL && code != EROFS) return errno_error(code, "syncing folder " + quoted(dir));
    return ok();
}

std::string random_suffix() {
    // One engine per thread, seeded on first use, so threads share no generator state and need no
    // lock.
    static thread_local std::mt19937_64 engine{std::random_device{}()};
    static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::string out;
    // sizeof counts the terminating NUL, so one is subtracted to pick among the 36 letters and
    // digits only.
    for (int i = 0; i < 10; ++i) out += kAlphabet[engine() % (sizeof kAlphabet - 1)];
    return out;
}

}  // namespace

Result<void> create_directories(const fs::path& dir, bool private_dirs) {
    if (dir.empty()) return ok();
    struct stat st {};
    // stat() follows links, so a symbolic link to a folder counts as an existing folder.
    if (::stat(dir.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return ok();
        return Error(ErrorKind::other, "creating folder " + quoted(dir) + ": not a folder");
    }
    const fs::path parent = dir.parent_path();
    // Parents are made first: "a/b/c" recurses to "a", then makes "a", "a/b" and "a/b/c" on the
    // way back. The recursion stops at an empty parent or at the root, which is its own parent.
    if (!parent.empty() && parent != dir) QV_TRY(create_directories(parent, private_dirs));
    if (::mkdir(dir.c_str(), private_dirs ? 0700 : 0777) != 0) {
        // The name can appear between stat() and mkdir(), made by another process or, for "a/b/",
        // by the recursive call for "a/b". That is accepted, and the mode is left alone.
        if (errno != EEXIST) return errno_error(errno, "creating folder " + quoted(dir));
    } else if (private_dirs) {
        (void)::chmod(dir.c_str(), 0700);  // whatever the umask
    }
    return ok();
}

AtomicFile::AtomicFile(fs::path target, fs::path temp_path, int fd)
    : target_(std::move(target)), temp_path_(std::move(temp_path)), fd_(fd) {}

// The source is left with fd_ at -1, so its destructor neither closes the descriptor nor unlinks
// the file that now belongs to this object.
AtomicFile::AtomicFile(AtomicFile&& other) noexcept
    : target_(std::move(other.target_)), temp_path_(std::move(other.temp_path_)),
      fd_(std::exchange(other.fd_, -1)) {}

AtomicFile::~AtomicFile() { discard(); }

void AtomicFile::discard() {
    // An open descriptor marks a temporary file that is still owned. Clearing it makes a second
    // call do nothing, as when the destructor runs after a failed write.
    if (fd_ >= 0) {
        ::close(std::exchange(fd_, -1));
        ::unlink(temp_path_.c_str());
    }
}

Result<fs::path> resolve_write_target(const fs::path& target) {
    fs::path at = target;
    // As many links as the kernel follows in one path before it gives up with ELOOP.
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st {};
        // A failed lstat() ends the walk too, so a path that does not exist yet, or the missing
        // file a link names, is returned as the place to create.
        if (::lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return at;
        std::error_code ec;
        fs::path next = fs::read_symlink(at, ec);
        if (ec) return errno_error(ec.value(), "reading link " + quoted(at));
        // A relative link counts from the folder holding the link: "/etc/app.conf" naming
        // "conf/real" leads to "/etc/conf/real".
        at = next.is_absolute() ? next : at.parent_path() / next;
    }
    // Reached when 40 hops still end on a link, as with two links that name each other.
    return errno_error(ELOOP, "writing " + quoted(target));
}

Result<AtomicFile> AtomicFile::create(const fs::path& requested, AtomicWriteOptions options) {
    if (requested.filename().empty())
        return Error(ErrorKind::other, "writing " + quoted(requested) + ": not a file name");
    const fs::path target = options.replace_link ? requested : QV_TRY(resolve_write_target(requested));
    // Checked again because following a link can end on a path without a file name, and the first
    // check lets "." and ".." through.
    if (target.filename().empty() || target.filename() == "." || target.filename() == "..")
        return Error(ErrorKind::other, "writing " + quoted(requested) + ": not a file name");
    const fs::path dir = target.parent_path();
    if (options.create_parents) {
        auto made = create_directories(dir, options.private_file);
        if (!made) return std::move(made).error().context("writing " + quoted(requested));
    }
    // An existing file keeps its permissions; the private flag can only narrow them.
    std::optional<mode_t> mode;
    // Only a regular file passes on its mode, and the mask drops the set-user-ID, set-group-ID and
    // sticky bits.
    if (struct stat st {}; ::lstat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) mode = st.st_mode & 0777;
    // Masking only takes bits away: 0644 becomes 0600, while 0400 stays 0400.
    if (options.private_file) mode = mode ? (*mode & 0600) : 0600;
    const bool named_temp = !options.temp_name.empty();
    // Only random names are retried; a caller's temp_name that is already taken fails on the first
    // attempt.
    for (int attempt = 0; attempt < 100; ++attempt) {
        fs::path temp = named_temp ? dir / options.temp_name
                                   : dir / ("." + target.filename().string() + "." + random_suffix() + ".tmp");
        // O_EXCL makes the open fail if anything, even a symbolic link, already has this name, so
        // another writer's temporary file is never reused.
        const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode ? *mode : 0666);
        if (fd < 0) {
            if (errno == EEXIST && !named_temp) continue;
            return errno_error(errno, "writing " + quoted(named_temp ? temp : requested));
        }
        // From here the object owns the descriptor and the temporary file, so the error return
        // below also closes and removes them.
        AtomicFile file(target, std::move(temp), fd);
        // open() applied the umask; the mode asked for is set exactly.
        if (mode && ::fchmod(fd, *mode) != 0) return errno_error(errno, "writing " + quoted(requested));
        return file;
    }
    return Error(ErrorKind::other, "writing " + quoted(requested) + ": no free temporary name");
}

Result<void> AtomicFile::write(std::string_view bytes) {
    if (fd_ < 0) return Error(ErrorKind::other, "writing " + quoted(target_) + ": file already closed");
    while (!bytes.empty()) {
        // write() may take fewer bytes than asked: if 4 of 10 are accepted, the loop goes round
        // again with the other 6.
        const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            // Kept before discard(), whose close() and unlink() may change errno.
            const int code = errno;
            discard();
            return errno_error(code, "writing " + quoted(target_));
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return ok();
}

Result<void> AtomicFile::sync() {
    if (fd_ < 0) return Error(ErrorKind::other, "writing " + quoted(target_) + ": file already closed");
    // On success the descriptor stays open, so more writes and the commit can follow.
    if (::fsync(fd_) != 0) {
        const int code = errno;
        discard();
        return errno_error(code, "writing " + quoted(target_));
    }
    return ok();
}

Result<void> AtomicFile::commit() {
    if (fd_ < 0) return Error(ErrorKind::other, "writing " + quoted(target_) + ": file already closed");
    const std::string what = "writing " + quoted(target_);
    // The data must reach the disk before the rename, or a crash could leave the target's name on
    // an incomplete file.
    if (::fsync(fd_) != 0) {
        const int code = errno;
        discard();
        return errno_error(code, what);
    }
    // Ownership is given up before close(), so the destructor cannot close the same number twice.
    // discard() then no longer does anything, which is why the failures below unlink the temporary
    // file themselves.
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) {
        const int code = errno;
        ::unlink(temp_path_.c_str());
        return errno_error(code, what);
    }
    // Both paths lie in one folder, so the rename replaces the target in a single step.
    if (::rename(temp_path_.c_str(), target_.c_str()) != 0) {
        const int code = errno;
        ::unlink(temp_path_.c_str());
        return errno_error(code, what);
    }
    // Syncing the folder makes the rename itself durable. An error from here comes after the
    // target already holds the new contents.
    return std::move(fsync_dir(target_.parent_path())).context(what);
}

Result<void> write_file_atomic(const fs::path& target, std::string_view contents, AtomicWriteOptions options) {
    AtomicFile file = QV_TRY(AtomicFile::create(target, options));
    // An early return leaves the target untouched, as only commit() renames over it.
    QV_TRY(file.write(contents));
    return file.commit();
}

}  // namespace quorvel
