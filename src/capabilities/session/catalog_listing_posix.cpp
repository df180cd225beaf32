// Directory listings through openat/readdir/fstatat, so that no entry is ever followed or opened.
#include "capabilities/session/catalog_listing.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "capabilities/session/store_error.hpp"

namespace quorvel::capabilities::session::catalog_detail {

namespace {

EntryType type_of_mode(mode_t mode) {
    if (S_ISDIR(mode)) return EntryType::Directory;
    if (S_ISLNK(mode)) return EntryType::Link;
    if (S_ISREG(mode)) return EntryType::Regular;
    return EntryType::Other;
}

std::int64_t mtime_ns_of(const struct stat& st) {
    if (st.st_mtim.tv_sec < 0) return 0;
    // Seconds and nanoseconds joined into one number: 2 s and 5 ns give 2000000005.
    return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

}  // namespace

Result<Listing> list_directory(const std::filesystem::path& dir, bool no_follow, bool with_stats) {
    // O_DIRECTORY makes the open fail on anything but a directory. O_NOFOLLOW concerns the last
    // path component alone; links higher up in the path are still followed.
    const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (no_follow ? O_NOFOLLOW : 0);
    const int fd = ::open(dir.c_str(), flags);
    if (fd < 0) return errno_error(errno, "listing " + dir.string());
    // On success the stream owns the descriptor and closedir closes it, so `fd` stays usable for
    // fstatat until then. On failure it still has to be closed here, after errno is saved, because
    // close may change it.
    DIR* stream = ::fdopendir(fd);
    if (!stream) {
        const int code = errno;
        ::close(fd);
        return errno_error(code, "listing " + dir.string());
    }
    Listing out;
    for (;;) {
        // readdir returns null both at the end and on failure; clearing errno first is what tells
        // the two apart. A failure midway keeps the entries read so far and adds an error text.
        errno = 0;
        const dirent* d = ::readdir(stream);
        if (!d) {
            if (errno != 0) out.errors.push_back(IoFailure::from_errno(errno).display());
            break;
        }
        const std::string_view name = d->d_name;
        if (name == "." || name == "..") continue;
        ListedEntry entry;
        entry.name = std::string(name);
        bool known = true;
        switch (d->d_type) {
            case DT_DIR: entry.type = EntryType::Directory; break;
            case DT_LNK: entry.type = EntryType::Link; break;
            case DT_REG: entry.type = EntryType::Regular; break;
            case DT_UNKNOWN: known = false; break;
            default: entry.type = EntryType::Other; break;
        }
        // Some file systems report DT_UNKNOWN, which forces a stat even without `with_stats`.
        // Known directories are not examined, so their size and time stay 0.
        const bool need_stat = !known || (with_stats && entry.type != EntryType::Directory);
        if (need_stat) {
            struct stat st {};
            // Looked up relative to the open descriptor, so the entry is taken from the directory
            // being listed even if its path is renamed meanwhile.
            if (::fstatat(fd, d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                if (errno != ENOENT) out.errors.push_back(IoFailure::from_errno(errno).display());
                continue;
            }
            // The stat's type replaces the listed one, so type, size and time describe the same
            // file.
            entry.type = type_of_mode(st.st_mode);
            entry.size = static_cast<std::uint64_t>(st.st_size);
            entry.mtime_ns = mtime_ns_of(st);
        }
        out.entries.push_back(std::move(entry));
    }
    ::closedir(stream);
    return out;
}

}  // namespace quorvel::capabilities::session::catalog_detail
