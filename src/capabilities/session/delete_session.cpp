// Deleting a session's files: the check pass, the children, the remove pass and the artifacts,
// every name examined with fstatat and removed with unlinkat relative to an opened folder.
#include "capabilities/session/delete_session.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <optional>

#include "base/unique_fd.hpp"
#include "capabilities/session/cutover.hpp"
#include "capabilities/session/event_log.hpp"
#include "capabilities/session/files.hpp"
#include "capabilities/session/in_flight.hpp"
#include "capabilities/session/meta_store.hpp"
#include "capabilities/session/paths.hpp"

namespace quorvel::capabilities::session {

namespace fs = std::filesystem;

namespace delete_session_detail {

constexpr std::string_view kLegacyFiles[] = {"snapshot", "snapshot.inflight", "rewind.json", "rewind.txn.json",
                                             "meta",     "jsonl",             "ui.json",     "json"};
constexpr std::string_view kNativeFiles[] = {"events", "ui", "rewind", "rewind.txn", "todos", "controller", "index"};

// One opened folder of the walk: its names, read at once, and the next one to take.
struct OpenFolder {
    UniqueFd fd;
    std::vector<std::string> names;
    std::size_t next = 0;
};

// The folder's names (a descriptor of its own is read, so `fd` stays open for the removals).
std::optional<OpenFolder> open_folder(UniqueFd fd) {
    const int copy = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return std::nullopt;
    DIR* stream = ::fdopendir(copy);
    if (!stream) {
        ::close(copy);
        return std::nullopt;
    }
    OpenFolder folder{std::move(fd), {}, 0};
    while (const dirent* d = ::readdir(stream)) {
        const std::string_view name = d->d_name;
        if (name != "." && name != "..") folder.names.emplace_back(name);
    }
    ::closedir(stream);
    return folder;
}

// Removes everything below an opened folder without following a link; failures are ignored. The
// walk keeps its folders on the heap, so however deep a tree was planted, no stack runs out.
void remove_contents(UniqueFd top) {
    std::vector<OpenFolder> walk;
    if (auto folder = open_folder(std::move(top))) walk.push_back(std::move(*folder));
    while (!walk.empty()) {
        OpenFolder& here = walk.back();
        if (here.next == here.names.size()) {
            walk.pop_back();
            if (!walk.empty())
                ::unlinkat(walk.back().fd.get(), walk.back().names[walk.back().next - 1].c_str(), AT_REMOVEDIR);
            continue;
        }
        const int fd = here.fd.get();
        const std::string name = here.names[here.next++];
        struct stat st {};
        if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!S_ISDIR(st.st_mode)) {
            ::unlinkat(fd, name.c_str(), 0);
            continue;
        }
        UniqueFd child(::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        auto opened = child ? open_folder(std::move(child)) : std::nullopt;
        if (opened) walk.push_back(std::move(*opened));  // removed once emptied
        else ::unlinkat(fd, name.c_str(), AT_REMOVEDIR);
    }
}

// `<id>.artifacts` and all it holds; a link or file of that name is removed itself.
void remove_artifacts(int dirfd, const std::string& name) {
    struct stat st {};
    if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
    if (!S_ISDIR(st.st_mode)) {
        ::unlinkat(dirfd, name.c_str(), 0);
        return;
    }
    UniqueFd child(::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (child) remove_contents(std::move(child));
    ::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR);
}

// The id children name as their parent: the log header's id in the native layout (member
// sessions keep '/' there), else the file stem.
std::string parent_id_of(const fs::path& dir, const SessionLease& lease) {
    if (!has_index(dir, lease.id)) return lease.id;
    auto header = read_event_header(dir, lease.id);
    return header ? header->id : lease.id;
}

Result<void> check_pass(int dirfd, const std::vector<fs::path>& paths) {
    for (const fs::path& path : paths) {
        struct stat st {};
        if (::fstatat(dirfd, path.filename().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) continue;
            return io_error(path, errno);
        }
        if (S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode)) return unsafe_file(path, "delete target is not a regular file");
    }
    return ok();
}

Result<void> remove_pass(int dirfd, const std::vector<fs::path>& paths) {
    for (const fs::path& path : paths) {
        if (::unlinkat(dirfd, path.filename().c_str(), 0) != 0 && errno != ENOENT) return io_error(path, errno);
    }
    return ok();
}

}  // namespace delete_session_detail

Result<std::vector<fs::path>> session_file_paths(const fs::path& dir, std::string_view id) {
    using namespace delete_session_detail;
    std::vector<fs::path> paths;
    for (std::string_view ext : kLegacyFiles) paths.push_back(QV_TRY(sidecar_path(dir, id, ext)));
    paths.push_back(QV_TRY(sidecar_path(dir, id, "todos.json")));
    for (std::string_view ext : kLegacyLeftoverExtensions)
        paths.push_back(QV_TRY(sidecar_path(dir, id, std::string(ext) + ".migrated")));
    for (std::string_view ext : kNativeFiles) paths.push_back(QV_TRY(sidecar_path(dir, id, ext)));
    return paths;
}

namespace delete_session_detail {

// Parent id -> ids of the sessions whose metadata names it, each list in the order the directory's
// metadata scan gives. One scan serves the whole tree: scanning the directory again for every child
// made deleting a session with hundreds of children read every metadata file hundreds of times.
using ChildIds = std::map<std::string, std::vector<std::string>, std::less<>>;

ChildIds child_ids_of_directory(const fs::path& dir) {
    ChildIds children;
    for (const SessionMeta& meta : scan_project_metas(dir))
        if (meta.parent) children[*meta.parent].push_back(meta.id);
    return children;
}

Result<void> delete_tree(const fs::path& dir, const SessionLease& lease, std::optional<ChildIds>& children) {
    QV_TRY(check_lease(dir, lease));
    const std::vector<fs::path> paths = QV_TRY(session_file_paths(dir, lease.id));
    UniqueFd dirfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dirfd) return io_error(dir, errno);
    // The session's own names first, so a refused deletion has removed nothing, children included.
    QV_TRY(check_pass(dirfd.get(), paths));

    // Scanned once the first session's own names passed, so a refused deletion reads no metadata.
    if (!children) children = child_ids_of_directory(dir);
    const auto found = children->find(parent_id_of(dir, lease));
    const std::vector<std::string> ids = found == children->end() ? std::vector<std::string>{} : found->second;
    for (const std::string& id : ids) {
        auto child_lease = acquire_lease(dir, id);
        if (!child_lease) continue;
        QV_TRY(delete_tree(dir, **child_lease, children));
    }

    QV_TRY(check_pass(dirfd.get(), paths));
    QV_TRY(remove_pass(dirfd.get(), paths));
    remove_artifacts(dirfd.get(), lease.id + ".artifacts");
    return ok();
}

}  // namespace delete_session_detail

Result<void> delete_session_files(const fs::path& dir, const SessionLease& lease) {
    std::optional<delete_session_detail::ChildIds> children;
    return delete_session_detail::delete_tree(dir, lease, children);
}

}  // namespace quorvel::capabilities::session
