// Captures, comparisons and restores inside the rewind store.
#include "capabilities/session/rewind_ops.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <set>

#include "base/crash_point.hpp"
#include "base/text.hpp"
#include "base/unique_fd.hpp"
#include "base/utf8.hpp"
#include "capabilities/session/rewind_error.hpp"
#include "capabilities/session/rewind_store.hpp"

namespace quorvel::capabilities::session::rewind {

namespace {

std::vector<std::string_view> ops_nul_fields(std::string_view bytes) {
    std::vector<std::string_view> out;
    while (!bytes.empty()) {
        const std::size_t end = bytes.find('\0');
        std::string_view piece = bytes.substr(0, end);
        bytes = end == std::string_view::npos ? std::string_view{} : bytes.substr(end + 1);
        if (!piece.empty()) out.push_back(piece);
    }
    return out;
}

// Pieces between runs of `separators`, none empty.
std::vector<std::string_view> ops_split_on(std::string_view text, std::string_view separators) {
    std::vector<std::string_view> out;
    std::size_t at = text.find_first_not_of(separators);
    while (at != std::string_view::npos) {
        const std::size_t end = text.find_first_of(separators, at);
        out.push_back(text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
        at = end == std::string_view::npos ? end : text.find_first_not_of(separators, end);
    }
    return out;
}

std::string ops_nul_joined(const std::vector<std::string>& paths) {
    std::string out;
    for (const std::string& p : paths) {
        out += p;
        out.push_back('\0');
    }
    return out;
}

std::string ops_os_error_text(int code) {
    return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")";
}

// Removes `<work tree>/<relative>` without following any link on the way: a leading component
// that is a link or not a directory means the file is not in the workspace, so nothing is
// removed; the last component, a link included, is unlinked itself.
Result<void> ops_remove_workspace_file(const std::filesystem::path& work_tree, const std::string& relative) {
    UniqueFd dir(::open(work_tree.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return io(work_tree, ops_os_error_text(errno));
    std::string_view rest = relative;
    for (std::size_t slash = rest.find('/'); slash != std::string_view::npos; slash = rest.find('/')) {
        const std::string part(rest.substr(0, slash));
        rest.remove_prefix(slash + 1);
        UniqueFd next(::openat(dir.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next) {
            if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) return {};
            return io(work_tree / relative, ops_os_error_text(errno));
        }
        dir = std::move(next);
    }
    if (::unlinkat(dir.get(), std::string(rest).c_str(), 0) != 0 && errno != ENOENT)
        return io(work_tree / relative, ops_os_error_text(errno));
    return {};
}

// At or below a nested git repository of the workspace (a real folder holding `.git`). The store
// keeps such a repository as a commit id alone, never its files or its history, so nothing
// there could be put back: a restore leaves it be, as git itself does.
bool ops_inside_nested_repository(const std::filesystem::path& work_tree, std::string_view relative) {
    std::filesystem::path dir = work_tree;
    std::string_view rest = relative;
    while (!rest.empty()) {
        const std::size_t slash = rest.find('/');
        dir /= std::string(rest.substr(0, slash));
        rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
        struct stat info {};
        if (::lstat(dir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return false;
        if (::lstat((dir / ".git").c_str(), &info) == 0) return true;
    }
    return false;
}

std::vector<std::string> ops_outside_nested_repositories(const std::filesystem::path& work_tree,
                                                         std::vector<std::string> paths) {
    std::erase_if(paths, [&](const std::string& p) { return ops_inside_nested_repository(work_tree, p); });
    return paths;
}

}  // namespace

Result<void> check_object_id(std::string_view id) {
    const bool hex = id.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
    if (!hex || id.size() < 4 || id.size() > 64) return unsafe_path(std::string(id));
    return {};
}

Result<std::string> capture(const RewindGitStore& store) {
    QV_TRY(store.run({"add", "-A"}));
    auto tree = store.run({"write-tree"});
    if (!tree) return std::move(tree).error();
    std::string id(text::trim(utf8::decode_lossy(*tree)));
    if (id.empty()) return git_failed("write rewind tree", "git returned an empty tree id");
    return id;
}

Result<std::vector<FileChangeSummary>> tree_changes(const RewindGitStore& store, std::string_view from,
                                                    std::string_view to) {
    QV_TRY(check_object_id(from));
    QV_TRY(check_object_id(to));
    auto out = store.run({"diff", "--numstat", "-z", "--no-renames", "--no-ext-diff", "--no-textconv"},
                         {std::string(from), std::string(to)});
    if (!out) return std::move(out).error();
    std::vector<FileChangeSummary> files;
    for (std::string_view record : ops_nul_fields(*out)) {
        const auto tab1 = record.find('\t');
        const auto tab2 = record.find('\t', tab1 + 1);
        if (tab1 == std::string_view::npos || tab2 == std::string_view::npos) continue;
        FileChangeSummary file;
        file.path = utf8::decode_lossy(record.substr(tab2 + 1));
        file.binary = record.substr(0, tab1) == "-";
        if (!file.binary) {
            file.additions = std::stoull(std::string(record.substr(0, tab1)));
            file.deletions = std::stoull(std::string(record.substr(tab1 + 1, tab2 - tab1 - 1)));
        }
        files.push_back(std::move(file));
    }
    return files;
}

Result<std::vector<std::string>> changed_paths(const RewindGitStore& store, std::string_view tree_a,
                                               std::string_view tree_b, const std::vector<std::string>& paths) {
    if (paths.empty()) return std::vector<std::string>{};
    QV_TRY(check_object_id(tree_a));
    QV_TRY(check_object_id(tree_b));
    // The whole difference, narrowed here: a long path list never meets a command-line limit.
    auto out = store.run({"diff", "--name-only", "-z", "--no-renames"}, {std::string(tree_a), std::string(tree_b)});
    if (!out) return std::move(out).error();
    std::set<std::string> differing;
    for (std::string_view name : ops_nul_fields(*out)) differing.insert(utf8::decode_lossy(name));
    std::set<std::string> hits;
    for (const std::string& p : paths)
        if (differing.contains(p)) hits.insert(p);
    return std::vector<std::string>(hits.begin(), hits.end());
}

Result<std::vector<std::string>> paths_to_restore(const RewindGitStore& store, std::string_view before,
                                                  std::string_view current) {
    QV_TRY(check_object_id(before));
    QV_TRY(check_object_id(current));
    auto out = store.run({"diff", "--name-only", "-z", "--no-renames"}, {std::string(before), std::string(current), "--", "."});
    if (!out) return std::move(out).error();
    std::vector<std::string> paths;
    for (std::string_view name : ops_nul_fields(*out)) {
        std::string decoded = utf8::decode_lossy(name);
        // A replaced byte names a file that is not there: restoring under that name would
        // silently leave the real file as it is.
        if (!utf8::is_valid(name)) return unsafe_path(std::move(decoded));
        QV_TRY(check_relative_path(decoded));
        paths.push_back(std::move(decoded));
    }
    return ops_outside_nested_repositories(store.work_tree(), std::move(paths));
}

namespace {

// Checks that every object of `tree` is in the store and readable, and returns the paths of the
// files and nested repositories it holds (the entries an index read from it would hold).
Result<std::set<std::string, std::less<>>> ops_checked_tree_files(const RewindGitStore& store, std::string_view tree) {
    QV_TRY(check_object_id(tree));
    auto listed = store.run({"ls-tree", "-r", "-t", "-z"}, {std::string(tree)});
    if (!listed) return std::move(listed).error();
    std::map<std::string, std::string> objects{{std::string(tree), "tree"}};
    std::set<std::string, std::less<>> files;
    for (std::string_view entry : ops_nul_fields(*listed)) {
        const std::size_t tab = entry.find('\t');
        const std::string head = utf8::decode_lossy(entry.substr(0, tab));
        const std::vector<std::string_view> fields = ops_split_on(head, " \t\n\r\f\v");
        if (fields.size() != 3 || (fields[1] != "tree" && fields[1] != "blob" && fields[1] != "commit"))
            return git_failed("validate rewind objects", "unexpected tree entry");
        if (fields[1] != "commit") objects.emplace(std::string(fields[2]), std::string(fields[1]));
        if (fields[1] != "tree" && tab != std::string_view::npos) files.emplace(entry.substr(tab + 1));
    }
    std::string input, expected;
    for (const auto& [id, type] : objects) {
        input += id + "\n";
        expected += id + " " + type + "\n";
    }
    // --buffer: without it git flushes one short line per object, and each costs both sides a
    // wake-up; the whole answer comes at the end of the input instead.
    auto checked =
        store.run_with_input({"cat-file", "--batch-check=%(objectname) %(objecttype)", "--buffer"}, std::move(input));
    if (!checked || *checked != expected)
        return git_failed("validate rewind objects", "snapshot " + std::string(tree) +
                                                         " contains missing or unreadable objects; workspace was not restored");
    return files;
}

}  // namespace

Result<void> check_objects(const RewindGitStore& store, std::string_view tree) {
    QV_TRY(ops_checked_tree_files(store, tree));
    return {};
}

Result<void> restore_paths(const RewindGitStore& store, std::string_view tree, const std::vector<std::string>& paths) {
    QV_TRY(check_object_id(tree));
    for (const std::string& p : paths) QV_TRY(check_relative_path(p));
    // The validated listing also tells which paths the tree holds: no second listing of the
    // restore index is needed.
    auto in_tree = ops_checked_tree_files(store, tree);
    if (!in_tree) return std::move(in_tree).error();
    if (paths.empty()) return {};
    // The tree goes into an index of its own: the store's capture index and the user's
    // repository stay as they are.
    const std::filesystem::path index = store.git_dir() / "restore.index";
    std::error_code ec;
    std::filesystem::remove(index, ec);
    const EnvSnapshot::Overrides private_index{{"GIT_INDEX_FILE", index.string()}};
    struct IndexCleanup {
        const std::filesystem::path& path;
        ~IndexCleanup() {
            std::error_code ignored;
            std::filesystem::remove(path, ignored);
        }
    } cleanup{index};
    QV_TRY(store.run({"read-tree"}, {std::string(tree)}, private_index));
    std::vector<std::string> present, absent;
    for (const std::string& p : ops_outside_nested_repositories(store.work_tree(), paths))
        (in_tree->contains(p) ? present : absent).push_back(p);
    // Removals first: a file the tree lacks may stand where the tree has a folder (`a` against
    // `a/x`), and the folder cannot be written while it is there. The other way round, git
    // itself clears a folder standing where the tree has a file.
    std::uint64_t restored = 0;
    for (const std::string& p : absent) {
        QV_TRY(ops_remove_workspace_file(store.work_tree(), p));
        crash_point::reach("rewind.restored", ++restored);
    }
    if (!present.empty()) {
        QV_TRY(store.run_with_input({"checkout-index", "-f", "-z", "--stdin"}, ops_nul_joined(present), private_index));
        restored += present.size();
        crash_point::reach("rewind.restored", restored);
    }
    return {};
}

Result<void> restore_paths_locked(RewindGitStore& store, std::string_view tree, const std::vector<std::string>& paths) {
    auto guard = store.lock();
    if (!guard) return std::move(guard).error();
    return restore_paths(store, tree, paths);
}

Result<void> pin_recovery_tree(const RewindGitStore& store, std::string_view tree) {
    QV_TRY(check_object_id(tree));
    QV_TRY(store.run_with_input({"update-ref", "--stdin"}, "update " + std::string(kRecoveryRef) + " " + std::string(tree) + "\n"));
    return {};
}

Result<void> release_recovery_refs(RewindGitStore& store) {
    auto guard = store.lock();
    if (!guard) return std::move(guard).error();
    auto refs = store.run({"for-each-ref", "--format=%(refname)", "refs/quorvel/recovery/"});
    if (!refs) return std::move(refs).error();
    std::string commands;
    for (std::string_view line : ops_split_on(*refs, "\n"))
        if (!line.empty()) commands += "delete " + std::string(line) + "\n";
    if (commands.empty()) return {};
    QV_TRY(store.run_with_input({"update-ref", "--stdin"}, std::move(commands)));
    return {};
}

Result<std::uint64_t> free_disk_bytes(const std::filesystem::path& path) {
    struct statvfs info {};
    if (::statvfs(path.c_str(), &info) != 0) return errno_error(errno, "measuring free disk at " + path.string());
    return static_cast<std::uint64_t>(info.f_bavail) * static_cast<std::uint64_t>(info.f_frsize);
}

Result<void> check_free_disk(const std::filesystem::path& dir, const FreeDiskProbe& probe) {
    auto free = probe(dir);
    if (!free || *free < kFreeDiskFloor) return into_error(rewind_err::InsufficientDisk{std::string(kInsufficientDisk)});
    return {};
}

}  // namespace quorvel::capabilities::session::rewind
