// Blocking file reads and replacing writes of the local world.
#include "capabilities/world/detail/file_io.hpp"

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/atomic_file.hpp"

namespace quorvel::capabilities::world::detail {

namespace fs = std::filesystem;

WorldResult<std::string> read_regular_file(const fs::path& resolved) {
    struct stat st {};
    if (::stat(resolved.c_str(), &st) != 0)
        return WorldError{WorldErrorKind::NotFound, path_text(resolved) + " does not exist"};
    if (S_ISDIR(st.st_mode)) return WorldError{WorldErrorKind::IsDirectory, path_text(resolved) + " is a directory"};
    // A FIFO or a device would block or never end.
    if (!S_ISREG(st.st_mode)) return WorldError{WorldErrorKind::Io, path_text(resolved) + " is not a regular file"};
    const int fd = ::open(resolved.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return os_error(errno);
    struct stat opened {};
    if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
        ::close(fd);
        return WorldError{WorldErrorKind::Io, path_text(resolved) + " is not a regular file"};
    }
    std::string bytes;
    bytes.resize(static_cast<std::size_t>(opened.st_size));
    std::size_t used = 0;
    for (;;) {
        if (used == bytes.size()) bytes.resize(bytes.size() + 65536);
        const ssize_t n = ::read(fd, bytes.data() + used, bytes.size() - used);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int code = errno;
            ::close(fd);
            return os_error(code);
        }
        if (n == 0) break;
        used += static_cast<std::size_t>(n);
    }
    ::close(fd);
    bytes.resize(used);
    return bytes;
}

WorldResult<void> make_directories(const fs::path& dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return os_error(ec.value());
    return {};
}

namespace {

// Follows a chain of links to the path that finally names a file (which may not exist yet).
fs::path through_links(fs::path path) {
    for (int hops = 0; hops < 40; ++hops) {
        struct stat own {};
        if (::lstat(path.c_str(), &own) != 0 || !S_ISLNK(own.st_mode)) return path;
        char target[PATH_MAX];
        const ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
        if (n < 0) return path;
        fs::path next(std::string(target, static_cast<std::size_t>(n)));
        path = next.is_absolute() ? next : path.parent_path() / next;
    }
    return path;
}

}  // namespace

WorldResult<void> replace_file(const fs::path& resolved, std::string_view bytes) {
    const fs::path target = through_links(resolved);
    const fs::path parent = target.parent_path();
    if (!parent.empty()) {
        auto made = make_directories(parent);
        if (!made) return made;
    }
    struct stat existing {};
    const bool exists = ::stat(target.c_str(), &existing) == 0;
    if (exists && S_ISDIR(existing.st_mode)) return os_error(EISDIR);
    // Replacing a device or a FIFO with a regular file would be worse than refusing.
    if (exists && !S_ISREG(existing.st_mode))
        return WorldError{WorldErrorKind::Io, path_text(target) + " is not a regular file"};
    auto file = AtomicFile::create(target);
    if (!file) return WorldError{WorldErrorKind::Io, file.error().to_string()};
    if (exists && ::chmod(file->temp_path().c_str(), existing.st_mode & 07777) != 0) return os_error(errno);
    auto written = file->write(bytes);
    if (!written) return WorldError{WorldErrorKind::Io, written.error().to_string()};
    auto committed = file->commit();
    if (!committed) return WorldError{WorldErrorKind::Io, committed.error().to_string()};
    return {};
}

}  // namespace quorvel::capabilities::world::detail
