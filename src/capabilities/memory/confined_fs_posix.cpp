// Link-refusing directory walks and reads for the memory store (openat with O_NOFOLLOW).
#include "capabilities/memory/detail/confined_fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace quorvel::capabilities::memory::confined {

namespace fs = std::filesystem;

// Opens, reads and creates memory files through directory descriptors, refusing symbolic links
// below the root. open_parent() descends to the file's directory one component at a time, and its
// descriptor is what open_in() and create_once() take; read_all() then drains an opened file. A
// missing file or directory is reported as an empty descriptor, separate from an error, so callers
// must test for it.
Error os_error(std::string_view what, int err) {
    ErrorKind kind = err == ENOENT ? ErrorKind::not_found
                     : (err == EACCES || err == EPERM) ? ErrorKind::permission_denied
                                                       : ErrorKind::other;
    return Error(kind, std::string(what) + ": " + std::strerror(err));
}

namespace {

Error not_regular() { return Error(ErrorKind::invalid_data, std::string(kNotRegular)); }

// Creates the root and its missing ancestors.
Result<void> make_root(const fs::path& root, mode_t mode) {
    std::vector<fs::path> missing;
    // Climbs to the nearest ancestor that exists. With only "/a" present, "/a/b/c" collects "c"
    // and then "b", and the reversed loop below creates "b" first.
    for (fs::path p = root; !p.empty(); p = p.parent_path()) {
        struct stat st{};
        if (::stat(p.c_str(), &st) == 0) break;
        missing.push_back(p);
        if (p == p.parent_path()) break;
    }
    // EEXIST is accepted because another process may create the directory in between.
    for (auto it = missing.rbegin(); it != missing.rend(); ++it)
        if (::mkdir(it->c_str(), mode) != 0 && errno != EEXIST) return os_error("creating " + it->string(), errno);
    return ok();
}

}  // namespace

Result<UniqueFd> open_parent(const MemoryFile& file, bool create) {
    fs::path dir = file.path.parent_path();
    if (dir.empty()) dir = ".";
    const fs::path root = file.root.empty() ? dir : file.root;
    const fs::path relative = dir.lexically_normal().lexically_relative(root.lexically_normal());
    // An empty result means no relative path exists, such as between an absolute and a relative
    // one; a leading ".." means the file is above or beside the root.
    if (relative.empty() || *relative.begin() == "..")
        return Error(ErrorKind::invalid_input, "memory file " + file.path.string() + " lies outside " + root.string());
    if (create) QV_TRY(make_root(root, dir_mode(file)));
    // O_NOFOLLOW is absent here: the root itself may be reached through a link, the components
    // below it may not.
    UniqueFd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) {
        if (errno == ENOENT && !create) return UniqueFd();
        if (errno == ENOTDIR) return not_regular();
        return os_error("opening " + root.string(), errno);
    }
    for (const fs::path& part : relative) {
        const std::string name = part.string();
        if (name == "." || name.empty()) continue;
        // Opening relative to the descriptor just obtained means that swapping a parent for a link
        // later cannot redirect the walk.
        UniqueFd next(::openat(fd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next && errno == ENOENT && create) {
            if (::mkdirat(fd.get(), name.c_str(), dir_mode(file)) != 0 && errno != EEXIST)
                return os_error("creating " + (root / name).string(), errno);
            // Reopened with the same flags, so a link that appeared under this name is still
            // refused.
            next = UniqueFd(::openat(fd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        }
        if (!next) {
            if (errno == ENOENT) return UniqueFd();
            if (errno == ELOOP || errno == ENOTDIR) return not_regular();
            return os_error("opening " + dir.string(), errno);
        }
        fd = std::move(next);
    }
    return fd;
}

Result<UniqueFd> open_in(int dir, std::string_view name, std::string_view not_regular_text) {
    const std::string n(name);
    // O_NONBLOCK keeps the open from hanging on a FIFO without a writer; the fstat() check then
    // refuses it.
    UniqueFd fd(::openat(dir, n.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!fd) {
        if (errno == ENOENT) return UniqueFd();
        if (errno == ELOOP) return Error(ErrorKind::invalid_data, std::string(not_regular_text));
        return os_error("opening " + n, errno);
    }
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0) return os_error("reading " + n, errno);
    if (!S_ISREG(st.st_mode)) return Error(ErrorKind::invalid_data, std::string(not_regular_text));
    return fd;
}

Result<std::string> read_all(int fd, std::size_t limit, std::string_view too_big) {
    std::string out;
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            return os_error("reading memory file", errno);
        }
        if (got == 0) break;
        out.append(buffer, static_cast<std::size_t>(got));
        // Checked after each chunk, so at most one buffer beyond the limit is held. Exactly
        // `limit` bytes are accepted.
        if (out.size() > limit) return Error(ErrorKind::invalid_data, std::string(too_big));
    }
    return out;
}

Result<void> create_once(int dir, std::string_view name, std::string_view content, mode_t mode) {
    const std::string n(name);
    // O_EXCL makes the existence test and the creation one step, so an existing file is not
    // overwritten.
    UniqueFd fd(::openat(dir, n.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd) {
        if (errno == EEXIST) return ok();
        return os_error("creating " + n, errno);
    }
    std::size_t done = 0;
    // write() may take fewer bytes than offered, so the loop continues from where it stopped.
    while (done < content.size()) {
        const ssize_t wrote = ::write(fd.get(), content.data() + done, content.size() - done);
        if (wrote < 0) {
            if (errno == EINTR) continue;
            return os_error("writing " + n, errno);
        }
        done += static_cast<std::size_t>(wrote);
    }
    return ok();
}

}  // namespace quorvel::capabilities::memory::confined
