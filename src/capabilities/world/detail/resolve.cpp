// Path arithmetic of the local world.
#include "capabilities/world/detail/resolve.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <sys/stat.h>

namespace quorvel::capabilities::world::detail {

namespace fs = std::filesystem;

// Compares whole components, so "/a/bc" does not start with "/a/b". Links and ".." are not
// resolved, and an empty prefix matches every path.
bool starts_with_components(const fs::path& path, const fs::path& prefix) {
    auto p = path.begin();
    for (auto q = prefix.begin(); q != prefix.end(); ++q) {
        // "/a/b/" ends in an empty component; skipping it lets that prefix match "/a/b" itself.
        if (q->empty() && std::next(q) == prefix.end()) break;  // a trailing separator
        if (p == path.end() || *p != *q) return false;
        ++p;
    }
    return true;
}

std::optional<fs::path> canonical_or_none(const fs::path& path) {
    char buffer[PATH_MAX];
    // realpath fails on an empty string, so an empty path is taken as the working directory.
    if (::realpath(path.empty() ? "." : path.c_str(), buffer) == nullptr) return std::nullopt;
    return fs::path(buffer);
}

namespace {

// Drops trailing "." and empty components, which name the same place as what precedes them.
fs::path without_trailing_dots(fs::path path) {
    for (;;) {
        const fs::path name = path.filename();
        // A bare root is returned as it is; "." shrinks to an empty path, which resolve_nearest
        // probes as "." again.
        if (!(name.empty() || name == ".") || !path.has_relative_path()) return path;
        fs::path parent = path.parent_path();
        if (parent == path) return path;
        path = std::move(parent);
    }
}

}  // namespace

// Climbs to the nearest ancestor that stat reaches, canonicalizes it and puts the skipped names
// back. With only "/w" present, "/w/a/b.txt" collects "b.txt", then "a/b.txt", and yields the
// canonical "/w" joined with that tail.
WorldResult<fs::path> resolve_nearest(const fs::path& path) {
    fs::path tail;
    fs::path p = without_trailing_dots(path);
    for (;;) {
        struct stat st {};
        const fs::path probe = p.empty() ? fs::path(".") : p;
        if (::stat(probe.c_str(), &st) == 0) {
            auto canonical = canonical_or_none(probe);
            if (!canonical) return os_error(errno);
            return tail.empty() ? *canonical : *canonical / tail;
        }
        if (p.empty() || !p.has_relative_path())
            return WorldError{WorldErrorKind::Refused, "path has no resolvable ancestor"};
        const fs::path name = p.filename();
        // The parent of a missing directory cannot be looked up, so "/w/gone/../x" is refused, not
        // folded as text.
        if (name.empty() || name == "..") return WorldError{WorldErrorKind::Refused, "path has no file name"};
        tail = tail.empty() ? name : name / tail;
        // A relative path's last ancestor is the working directory.
        p = without_trailing_dots(p.parent_path());
    }
}

WorldResult<PathStat> stat_resolved(const fs::path& resolved) {
    struct stat st {};
    if (::stat(resolved.c_str(), &st) == 0)
        return PathStat{true, S_ISDIR(st.st_mode), static_cast<std::uint64_t>(st.st_size)};
    // Saved at once, since later calls may overwrite errno.
    const int code = errno;
    if (code == EACCES || code == EPERM)
        return WorldError{WorldErrorKind::Refused, "cannot access " + path_text(resolved) + ": " + os_error_text(code)};
    if (code != ENOENT && code != ENOTDIR)
        return WorldError{WorldErrorKind::Io, "cannot inspect " + path_text(resolved) + ": " + os_error_text(code)};
    // stat gives ENOENT for a dangling link just as for a missing name, so lstat tells them apart
    // on the way up. For "/w/link/x" with "link" dangling, the climb passes x and reports the
    // link; a real directory ends it.
    for (fs::path at = resolved;; at = at.parent_path()) {
        struct stat own {};
        if (::lstat(at.c_str(), &own) == 0) {
            if (S_ISLNK(own.st_mode)) {
                struct stat target {};
                if (::stat(at.c_str(), &target) != 0 && errno == ENOENT)
                    return WorldError{WorldErrorKind::Io,
                                      "broken symbolic link: " + path_text(at) + " (target is unavailable)"};
            } else if (S_ISDIR(own.st_mode)) {
                break;
            }
        }
        if (!at.has_relative_path() || at.parent_path() == at || at.parent_path().empty()) break;
    }
    return PathStat{};
}

}  // namespace quorvel::capabilities::world::detail
