// Regular-file reads on POSIX: opened without blocking, checked to be a regular file, then read.
#include "base/read_file.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quorvel {

Result<std::string> read_regular_file(const std::filesystem::path& path, std::size_t max_bytes) {
    // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer forever.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return errno_error(errno, path.string());
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) return errno_error(errno, path.string());
    if (S_ISDIR(st.st_mode)) return errno_error(EISDIR, path.string());
    if (!S_ISREG(st.st_mode)) return Error(ErrorKind::invalid_data, "not a regular file").context(path.string());
    std::string bytes;
    bytes.reserve(std::min(static_cast<std::size_t>(std::max<off_t>(st.st_size, 0)), max_bytes));
    char buffer[65536];
    while (bytes.size() < max_bytes) {
        const ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, max_bytes - bytes.size()));
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno_error(errno, path.string());
        }
        if (n == 0) break;
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    return bytes;
}

}  // namespace quorvel
