// Lock files with flock.
#include "base/lock_file.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quorvel {
namespace {

// Takes exclusive flock locks on lock files and hands them out as LockFile objects that own the
// descriptor. The path-based calls open the file with open_lock, which accepts only a regular
// file, then ask lock_fd for the lock, blocking or with a single try. Until a LockFile has been
// built, a failure must close the descriptor; from then on release() does. Nothing here deletes
// the lock file, so it stays on disk between holders.
Error not_regular(const std::filesystem::path& path) {
    return Error(ErrorKind::invalid_data, "lock file " + path.string() + " is not a regular file");
}

// With a folder descriptor only the last component is opened: `/run/q/a.lock` becomes `a.lock`
// inside that folder, and the rest of the path serves messages only.
Result<int> open_lock(const std::filesystem::path& path, int folder_fd = AT_FDCWD) {
    const std::filesystem::path name = folder_fd == AT_FDCWD ? path : path.filename();
    // O_CLOEXEC matters for the lock itself: a descriptor inherited across exec would keep the
    // flock held after this process closed its own. O_NOFOLLOW guards the last component only and
    // reports a link there as ELOOP.
    const int fd = ::openat(folder_fd, name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (fd < 0) {
        if (errno == ELOOP) return not_regular(path);
        return errno_error(errno, "opening lock file " + path.string());
    }
    struct stat st {};
    // Checks the opened descriptor, not the path, so the answer is about the very file that will
    // be locked.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return not_regular(path);
    }
    return fd;
}

// True when locked, false when someone else holds it.
Result<bool> lock_fd(int fd, bool wait, const std::filesystem::path& path) {
    // A signal can interrupt a blocking flock, hence the retry on EINTR. EWOULDBLOCK comes up only
    // with LOCK_NB, so a waiting call returns true or an error.
    while (::flock(fd, LOCK_EX | (wait ? 0 : LOCK_NB)) != 0) {
        if (errno == EINTR) continue;
        if (errno == EWOULDBLOCK) return false;
        return errno_error(errno, "locking " + path.string());
    }
    return true;
}

}  // namespace

Result<LockFile> LockFile::acquire(const std::filesystem::path& path) {
    const int fd = QV_TRY(open_lock(path));
    auto locked = lock_fd(fd, /*wait=*/true, path);
    if (!locked) {
        ::close(fd);
        return std::move(locked).error();
    }
    return LockFile(path, fd);
}

Result<std::optional<LockFile>> LockFile::try_acquire(const std::filesystem::path& path) {
    return try_acquire_at(AT_FDCWD, path);
}

Result<std::optional<LockFile>> LockFile::try_acquire_at(int folder_fd, const std::filesystem::path& path) {
    const int fd = QV_TRY(open_lock(path, folder_fd));
    auto locked = lock_fd(fd, /*wait=*/false, path);
    // Failure and "held by someone else" both close the descriptor. `!locked` has to be tested
    // first, because `*locked` requires a value.
    if (!locked || !*locked) {
        ::close(fd);
        if (!locked) return std::move(locked).error();
        return std::optional<LockFile>();
    }
    return std::optional<LockFile>(LockFile(path, fd));
}

Result<LockFile> LockFile::acquire_for(const std::filesystem::path& path, std::chrono::nanoseconds timeout,
                                       Clock& clock, std::chrono::nanoseconds retry_interval) {
    UniqueFd fd(QV_TRY(open_lock(path)));
    return lock_for(std::move(fd), path, timeout, clock, retry_interval);
}

Result<LockFile> LockFile::lock_for(UniqueFd fd, std::filesystem::path path, std::chrono::nanoseconds timeout,
                                    Clock& clock, std::chrono::nanoseconds retry_interval,
                                    const std::function<Result<void>()>& interrupted) {
    // The deadline is fixed once, so time spent in attempts and in `interrupted` counts towards
    // the timeout.
    const Clock::MonoTime deadline = clock.mono_now() + timeout;
    for (;;) {
        const bool locked = QV_TRY(lock_fd(fd.get(), /*wait=*/false, path));
        if (locked) return LockFile(std::move(path), fd.release());
        if (interrupted) QV_TRY(interrupted());
        const auto now = clock.mono_now();
        if (now >= deadline) break;
        // With a 25 ms timeout and a 10 ms interval the pauses are about 10, 10 and 5 ms, followed
        // by a last attempt at the deadline.
        clock.sleep_for(std::min<std::chrono::nanoseconds>(retry_interval, deadline - now));
    }
    return Error(ErrorKind::timed_out, "timed out waiting for lock file " + path.string());
}

// The source is left with -1, so its destructor closes nothing and the lock has one owner.
LockFile::LockFile(LockFile&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)) {}

LockFile& LockFile::operator=(LockFile&& other) noexcept {
    if (this != &other) {
        // Drops the lock held so far before taking over the other. Without the self-assignment
        // check this would close the lock being kept.
        release();
        path_ = std::move(other.path_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

LockFile::~LockFile() { release(); }

void LockFile::release() {
    // Closing the only descriptor drops the flock lease.
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

}  // namespace quorvel
