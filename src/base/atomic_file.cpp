// Atomic file writes on POSIX.
#include "base/atomic_file.hpp"

#include <cerrno>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

namespace quorvel {
namespace {

namespace fs = std::filesystem;

std::string quoted(const fs::path& path) { return path.string(); }

Result<void> fsync_dir(const fs::path& dir) {
    const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno_error(errno, "opening folder " + quoted(dir));
    const int rc = ::fsync(fd);
    const int code = errno;
    ::close(fd);
    // Some file systems cannot sync folders; the rename itself has happened.
    if (rc != 0 && code != EINVAL && code != EROFS) return errno_error(code, "syncing folder " + quoted(dir));
    return ok();
}

std::string random_suffix() {
    static thread_local std::mt19937_64 engine{std::random_device{}()};
    static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::string out;
    for (int i = 0; i < 10; ++i) out += kAlphabet[engine() % (sizeof kAlphabet - 1)];
    return out;
}

}  // namespace

Result<void> create_directories(const fs::path& dir, bool private_dirs) {
    if (dir.empty()) return ok();
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return ok();
        return Error(ErrorKind::other, "creating folder " + quoted(dir) + ": not a folder");
    }
    const fs::path parent = dir.parent_path();
    if (!parent.empty() && parent != dir) QV_TRY(create_directories(parent, private_dirs));
    if (::mkdir(dir.c_str(), private_dirs ? 0700 : 0777) != 0) {
        if (errno != EEXIST) return errno_error(errno, "creating folder " + quoted(dir));
    } else if (private_dirs) {
        (void)::chmod(dir.c_str(), 0700);  // whatever the umask
    }
    return ok();
}

AtomicFile::AtomicFile(fs::path target, fs::path temp_path, int fd)
    : target_(std::move(target)), temp_path_(std::move(temp_path)), fd_(fd) {}

AtomicFile::AtomicFile(AtomicFile&& other) noexcept
    : target_(std::move(other.target_)), temp_path_(std::move(other.temp_path_)),
      fd_(std::exchange(other.fd_, -1)) {}

AtomicFile::~AtomicFile() {
    if (fd_ >= 0) {
        ::close(fd_);
        ::unlink(temp_path_.c_str());
    }
}

Result<AtomicFile> AtomicFile::create(const fs::path& target, AtomicWriteOptions options) {
    if (target.filename().empty()) return Error(ErrorKind::other, "writing " + quoted(target) + ": not a file name");
    const fs::path dir = target.parent_path();
    if (options.create_parents) {
        auto made = create_directories(dir, options.private_file);
        if (!made) return std::move(made).error().context("writing " + quoted(target));
    }
    const mode_t mode = options.private_file ? 0600 : 0666;
    if (!options.temp_name.empty()) {
        fs::path temp = dir / options.temp_name;
        const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd < 0) return errno_error(errno, "writing " + quoted(temp));
        // The mode asked for, whatever the umask.
        if (options.private_file) (void)::fchmod(fd, 0600);
        return AtomicFile(target, std::move(temp), fd);
    }
    for (int attempt = 0; attempt < 100; ++attempt) {
        fs::path temp = dir / ("." + target.filename().string() + "." + random_suffix() + ".tmp");
        const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd >= 0) {
            if (options.private_file) (void)::fchmod(fd, 0600);
            return AtomicFile(target, std::move(temp), fd);
        }
        if (errno != EEXIST) return errno_error(errno, "writing " + quoted(target));
    }
    return Error(ErrorKind::other, "writing " + quoted(target) + ": no free temporary name");
}

Result<void> AtomicFile::write(std::string_view bytes) {
    if (fd_ < 0) return Error(ErrorKind::other, "writing " + quoted(target_) + ": file already closed");
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno_error(errno, "writing " + quoted(target_));
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return ok();
}

Result<void> AtomicFile::commit() {
    if (fd_ < 0) return Error(ErrorKind::other, "writing " + quoted(target_) + ": file already closed");
    const std::string what = "writing " + quoted(target_);
    if (::fsync(fd_) != 0) return errno_error(errno, what);
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) {
        const int code = errno;
        ::unlink(temp_path_.c_str());
        return errno_error(code, what);
    }
    if (::rename(temp_path_.c_str(), target_.c_str()) != 0) {
        const int code = errno;
        ::unlink(temp_path_.c_str());
        return errno_error(code, what);
    }
    return std::move(fsync_dir(target_.parent_path())).context(what);
}

Result<void> write_file_atomic(const fs::path& target, std::string_view contents, AtomicWriteOptions options) {
    AtomicFile file = QV_TRY(AtomicFile::create(target, options));
    QV_TRY(file.write(contents));
    return file.commit();
}

}  // namespace quorvel
