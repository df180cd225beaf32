// Working out the execution world's fence from the checkout kind and the presence of a person.
#include "coding/on_harness/fs_fence.hpp"

#include <algorithm>
#include <system_error>

#include "base/read_file.hpp"
#include "base/text.hpp"

namespace quorvel::coding::on_harness {

namespace fs_fence_detail {

// Derives the file-access fence from what is on disk in the working directory, falling back to the
// attended state only when the checkout is no linked worktree. fs_fence calls is_linked_worktree,
// which reads `.git` and checks the path found there with has_worktrees_segment; add_unique keeps
// the writable list free of repeats. A probe that fails counts as "not a linked worktree" and
// raises nothing.
bool has_worktrees_segment(std::string_view path) {
    std::size_t start = 0;
    // Whole segments are compared, so "/r/.git/worktrees/a" matches at its fourth segment while
    // "/r/my-worktrees/a" never does. Using <= lets a trailing separator yield one last empty
    // segment.
    while (start <= path.size()) {
        const std::size_t end = path.find_first_of("/\\", start);
        const std::string_view segment = path.substr(start, end == std::string_view::npos ? end : end - start);
        if (segment == "worktrees") return true;
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return false;
}

void add_unique(std::vector<std::string>& list, std::string value) {
    if (std::find(list.begin(), list.end(), value) == list.end()) list.push_back(std::move(value));
}

}  // namespace fs_fence_detail

bool is_linked_worktree(const std::filesystem::path& working_dir) {
    std::error_code ec;
    // A `.git` file is one line; anything much longer is not git's.
    auto content = read_regular_file(working_dir / ".git", 64 * 1024);
    if (!content) return false;
    const std::string_view trimmed = text::trim(*content);
    constexpr std::string_view kPrefix = "gitdir:";
    if (!trimmed.starts_with(kPrefix)) return false;
    const std::string_view gitdir_text = text::trim(trimmed.substr(kPrefix.size()));
    if (!fs_fence_detail::has_worktrees_segment(gitdir_text)) return false;
    std::filesystem::path gitdir{std::string(gitdir_text)};
    // A relative gitdir is resolved against the checkout, not the process's current directory.
    if (gitdir.is_relative()) gitdir = working_dir / gitdir;
    // The error_code overload turns a failed lookup into false.
    return std::filesystem::is_regular_file(gitdir / "commondir", ec);
}

FsFence fs_fence(const std::filesystem::path& working_dir, bool unattended, std::vector<std::string> readable,
                 const EnvSnapshot& env) {
    FsFence fence;
    fence.also_readable = std::move(readable);
    if (is_linked_worktree(working_dir)) {
        fence.root = working_dir.string();
        fence.writes_only = true;
        std::error_code ec;
        const std::filesystem::path temp = std::filesystem::temp_directory_path(ec);
        // Without a system temporary directory the fence still stands, with one entry fewer.
        if (!ec) fs_fence_detail::add_unique(fence.also_writable, temp.string());
        for (std::string_view name : {"TEMP", "TMP"}) {
            if (auto value = env.get(name)) fs_fence_detail::add_unique(fence.also_writable, std::string(*value));
        }
        return fence;
    }
    // writes_only stays false here, unlike in the worktree case; an attended run leaves root
    // empty.
    if (unattended) fence.root = working_dir.string();
    return fence;
}

}  // namespace quorvel::coding::on_harness
