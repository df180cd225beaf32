// The workspace changes request: the requested path's checks, then the chosen source.
#include "coding/runtime/workspace_changes.hpp"

#include "capabilities/shell/sensitive_paths.hpp"

namespace quorvel::coding::runtime {

// Answers a workspace changes request from git or from the session's snapshot store. A requested
// path is checked first as written, then as resolved against the working directory, and a refusal
// becomes the answer's note before either source is read.
std::optional<std::string> refused_path_note(const WorkspaceChangesQuery& query, std::string_view path) {
    namespace fs = std::filesystem;
    const std::string shown(path);
    const fs::path relative(shown);
    if (shown.empty()) return "no path given";
    if (relative.is_absolute()) return "path must be relative to the working directory: " + shown;
    for (const fs::path& part : relative) {
        // Whole components are compared, so `a..b` passes, while `a/../b` is refused although it
        // would stay inside.
        if (part == "..") return "path must not contain '..': " + shown;
    }
    std::error_code ec;
    const fs::path root = fs::weakly_canonical(query.working_dir, ec);
    if (ec) return "working directory cannot be resolved: " + query.working_dir.string();
    // Resolving follows symbolic links but accepts missing parts, so a deleted file can still be
    // asked for. With root /w and a link /w/l to /etc, the relative result is ../etc, which is
    // refused below.
    const fs::path resolved = fs::weakly_canonical(root / relative, ec);
    const fs::path inside = ec ? fs::path() : resolved.lexically_relative(root);
    if (ec || inside.empty() || *inside.begin() == "..")
        return "path resolves outside the working directory: " + shown;
    // A repository's own folder is no workspace file, and its config may hold a remote's credentials.
    const auto names_git_dir = [](const fs::path& candidate) {
        for (const fs::path& part : candidate)
            if (part == ".git") return true;
        return false;
    };
    // Both the requested and the resolved form are tested, so a link cannot hide a sensitive
    // target behind a harmless name.
    if (names_git_dir(relative) || names_git_dir(inside) ||
        (query.sensitive &&
         (query.sensitive->is_sensitive_path(root / relative) || query.sensitive->is_sensitive_path(resolved))))
        return "path names a sensitive location: " + shown;
    return std::nullopt;
}

WorkspaceChangesAnswer collect_workspace_changes(const WorkspaceChangesQuery& query) {
    if (query.path) {
        if (std::optional<std::string> refused = refused_path_note(query, *query.path)) {
            WorkspaceChangesAnswer answer;
            answer.note = std::move(refused);
            return answer;
        }
    }
    if (query.git_mode) {
        return query.path ? git_file_diff(query.working_dir, *query.path) : git_workspace_changes(query.working_dir);
    }
    // Only snapshot mode needs the store, so its absence does not matter to git requests.
    if (!query.store) {
        WorkspaceChangesAnswer answer;
        answer.note = std::string(kNoWorkspaceSnapshots);
        return answer;
    }
    return snapshot_workspace_changes(*query.store, query.path);
}

}  // namespace quorvel::coding::runtime
