// What `/worktree` asks git: one run to its end, the repository's worktrees, its main checkout,
// and keeping the worktree area out of git's view.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace quorvel::coding::host_rows::worktree {

inline constexpr std::string_view kAreaName = ".worktrees";
inline constexpr std::string_view kExcludeLine = ".worktrees/";

struct WorktreeEntry {
    std::string path;                   // as git prints it
    std::optional<std::string> branch;  // none for a detached or bare checkout
    bool operator==(const WorktreeEntry&) const = default;
};

// Git in `dir` with our own `args` and then, after `--end-of-options`, `operands`. Exit 0: the
// output (bytes that are not UTF-8 replaced); else an error holding git's trimmed error output.
Result<std::string> git_run(const std::filesystem::path& dir, std::vector<std::string> args,
                            std::vector<std::string> operands = {});

// `git worktree list --porcelain` read into entries, in git's order.
std::vector<WorktreeEntry> parse_worktree_list(std::string_view porcelain);
Result<std::vector<WorktreeEntry>> worktree_list(const std::filesystem::path& dir);
// The first listed worktree's path.
Result<std::string> main_checkout(const std::filesystem::path& dir);
// The path of the first worktree on branch `name` exactly; none when no worktree has it.
Result<std::optional<std::string>> find_worktree_by_branch(const std::filesystem::path& dir, std::string_view name);

// Adds ".worktrees/" to the repository's exclude file unless git already ignores the area or
// the file already names it. Best effort: every failure ends it silently.
void exclude_worktree_area(const std::filesystem::path& root);

}  // namespace quorvel::coding::host_rows::worktree
