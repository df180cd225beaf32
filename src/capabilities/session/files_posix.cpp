// Session file checks and reads on POSIX.
#include "capabilities/session/files.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/atomic_file.hpp"
#include "capabilities/session/store_error.hpp"

namespace quorvel::capabilities::session {

namespace {

// Examines the entry itself through lstat, so a symlink is described as a link and later fails the
// S_ISREG test. A missing path is an error here, whereas ensure_regular_file accepts it.
Result<struct stat> entry_stat(const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return io_error(path, errno);
    return st;
}

// Opens with O_NOFOLLOW and O_NONBLOCK (a FIFO must not block us) and checks the handle.
Result<UniqueFd> open_checked(const std::filesystem::path& path, int flags) {
    // The mode 0600 matters only with O_CREAT, which open_append alone passes. O_CLOEXEC keeps the
    // descriptor from leaking into programs started by exec.
    UniqueFd fd(::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    if (!fd) {
        // A link in the file's place (the open refused to follow it), or a FIFO without a reader.
        if (errno == ELOOP || errno == ENXIO) return unsafe_file(path, std::string(kOpenedNotRegularReason));
        return io_error(path, errno);
    }
    // The check runs on the descriptor, not the path, so it judges what was really opened even if
    // the entry was swapped after an earlier lstat.
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return io_error(path, errno);
    if (!S_ISREG(st.st_mode)) return unsafe_file(path, std::string(kOpenedNotRegularReason));
    // Non-blocking mode was needed only to get through the open; it is cleared so that callers get
    // ordinary reads and writes. A failure to clear it is ignored.
    const int fl = ::fcntl(fd.get(), F_GETFL);
    if (fl >= 0) (void)::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK);
    return fd;
}

}  // namespace

Error io_error(const std::filesystem::path& path, int code) {
    if (code == ENOENT) return into_io_error(store_err::NotFound{path});
    return into_io_error(store_err::Io{path, IoFailure::from_errno(code)});
}

Error io_error(const std::filesystem::path& path, const Error& failure) {
    // Passing a store error through unchanged lets callers wrap a failure twice without burying
    // its kind or its original path.
    if (store_error(failure)) return failure;  // already a store error
    IoFailure source = IoFailure::from_error(failure);
    // ENOTDIR may also arrive with the not_found kind, but it stays an Io error, as in the errno
    // overload, where only ENOENT means NotFound.
    if (source.kind == ErrorKind::not_found && source.code != ENOTDIR) {
        return into_io_error(store_err::NotFound{path});
    }
    return into_io_error(store_err::Io{path, std::move(source)});
}

Result<void> ensure_regular_file(const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return ok();
        return io_error(path, errno);
    }
    if (!S_ISREG(st.st_mode)) return unsafe_file(path, std::string(kNotRegularReason));
    return ok();
}

Result<std::uint64_t> regular_file_len(const std::filesystem::path& path) {
    const struct stat st = QV_TRY(entry_stat(path));
    if (!S_ISREG(st.st_mode)) return unsafe_file(path, std::string(kNotRegularReason));
    return static_cast<std::uint64_t>(st.st_size);
}

Result<UniqueFd> open_regular_file(const std::filesystem::path& path) { return open_checked(path, O_RDONLY); }

Result<UniqueFd> open_shared_write(const std::filesystem::path& path) { return open_checked(path, O_WRONLY); }

Result<UniqueFd> open_append(const std::filesystem::path& path) {
    return open_checked(path, O_RDWR | O_APPEND | O_CREAT);
}

Result<std::string> read_file_limited(const std::filesystem::path& path, std::string_view kind,
                                      std::uint64_t limit) {
    const std::uint64_t len = QV_TRY(regular_file_len(path));
    // Checked before the buffer is sized, so an oversized file never causes a large allocation.
    if (len > limit) return too_large(std::string(kind), limit, len);
    UniqueFd fd = QV_TRY(open_regular_file(path));
    std::string out;
    out.resize(static_cast<std::size_t>(len));
    std::uint64_t got = 0;
    char extra[4096];
    for (;;) {
        // Reads fill the presized string first and then go to `extra`, so a file of exactly `len`
        // bytes is confirmed as ended without growing the string. If a 10-byte file gains 4 bytes
        // meanwhile, the first read may give 10 and the next puts 4 in `extra`.
        char* dst = got < out.size() ? out.data() + got : extra;
        const std::size_t room = got < out.size() ? out.size() - got : sizeof extra;
        const ssize_t n = ::read(fd.get(), dst, room);
        if (n < 0) {
            if (errno == EINTR) continue;
            return io_error(path, errno);
        }
        if (n == 0) break;
        // Appending keeps out.size() equal to `got`, so every later read goes to `extra` as well.
        if (dst == extra) out.append(extra, static_cast<std::size_t>(n));
        got += static_cast<std::uint64_t>(n);
        if (got > limit) return too_large(std::string(kind), limit, got);
    }
    // Drops the unused tail when the file shrank after it was measured: with `len` 10 and 6 bytes
    // read, the last 4 zero bytes go.
    out.resize(static_cast<std::size_t>(got));
    return out;
}

Result<void> create_session_dirs(const std::filesystem::path& dir) {
    auto made = create_directories(dir, /*private_dirs=*/true);
    if (!made) return io_error(dir, made.error());
    return ok();
}

}  // namespace quorvel::capabilities::session
