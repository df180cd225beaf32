// Running git for `/worktree` through the program's one git runner.
#include "coding/host_rows/worktree_git.hpp"

#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "platform/git_runner.hpp"

namespace quorvel::coding::host_rows::worktree {

namespace fs = std::filesystem;

// Runs git and turns its text output into worktree entries, paths and errors. The other functions
// build on git_run, which separates a git that could not start from one that exited with a
// failure, whose trimmed error output becomes the message. Listing feeds both the main-checkout
// and the branch lookup, so the parser decides what they see. The exclude step stands apart: it
// makes a best effort and reports nothing.
Result<std::string> git_run(const fs::path& dir, std::vector<std::string> args, std::vector<std::string> operands) {
    Result<platform::GitOutput> ran = platform::run_git(platform::GitCommand{dir, std::move(args), std::move(operands)});
    if (!ran) return Error("起不了 git:" + ran.error().to_string());
    if (!ran->succeeded()) return Error(std::string(quorvel::text::trim(utf8::decode_lossy(ran->err))));
    return utf8::decode_lossy(ran->out);
}

// A record starts at a "worktree " line and ends at a blank line, the next "worktree " line or the
// end of the text. "branch refs/heads/fix-a" gives the branch "fix-a"; without such a line, as for
// a detached head, the branch stays empty.
std::vector<WorktreeEntry> parse_worktree_list(std::string_view porcelain) {
    std::vector<WorktreeEntry> entries;
    std::optional<WorktreeEntry> building;
    auto finish = [&] {
        if (building) entries.push_back(std::move(*building));
        // Moving from the value leaves the optional engaged, so without the reset the same record
        // would be pushed again.
        building.reset();
    };
    std::istringstream lines{std::string(porcelain)};
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        constexpr std::string_view kWorktree = "worktree ";
        constexpr std::string_view kBranch = "branch refs/heads/";
        if (line.starts_with(kWorktree)) {
            finish();
            building = WorktreeEntry{line.substr(kWorktree.size()), std::nullopt};
        } else if (line.starts_with(kBranch)) {
            if (building) building->branch = std::string(quorvel::text::trim(std::string_view(line).substr(kBranch.size())));
        } else if (line.empty()) {
            finish();
        }
    }
    // Keeps the last record when no blank line follows it.
    finish();
    return entries;
}

Result<std::vector<WorktreeEntry>> worktree_list(const fs::path& dir) {
    Result<std::string> out = git_run(dir, {"worktree", "list", "--porcelain"});
    if (!out) return std::move(out).error();
    return parse_worktree_list(*out);
}

Result<std::string> main_checkout(const fs::path& dir) {
    Result<std::vector<WorktreeEntry>> list = worktree_list(dir);
    if (!list) return std::move(list).error();
    if (list->empty()) return Error("git 没说主检出在哪");
    // Git lists the main worktree first, whichever worktree the command runs from.
    return list->front().path;
}

// An error means the list could not be read; an empty optional means it was read and no worktree
// has exactly this branch.
Result<std::optional<std::string>> find_worktree_by_branch(const fs::path& dir, std::string_view name) {
    Result<std::vector<WorktreeEntry>> list = worktree_list(dir);
    if (!list) return std::move(list).error();
    for (const WorktreeEntry& entry : *list)
        if (entry.branch && *entry.branch == name) return std::optional<std::string>(entry.path);
    return std::optional<std::string>();
}

namespace {

bool names_area(std::string_view content) {
    std::size_t start = 0;
    // `<=` lets the last line be examined even without a newline; `start` then passes the size and
    // the loop ends.
    while (start <= content.size()) {
        std::size_t end = content.find('\n', start);
        if (end == std::string_view::npos) end = content.size();
        const std::string_view line = quorvel::text::trim(content.substr(start, end - start));
        if (line == ".worktrees/" || line == ".worktrees" || line == "/.worktrees/") return true;
        start = end + 1;
    }
    return false;
}

}  // namespace

void exclude_worktree_area(const fs::path& root) {
    // Asks about a path inside the area because a pattern ending in a slash matches directories,
    // and the area itself may not exist yet.
    const std::string probe = std::string(kAreaName) + "/.probe";
    Result<platform::GitOutput> ignored = platform::run_git(platform::GitCommand{root, {"check-ignore", "-q"}, {probe}});
    if (ignored && ignored->succeeded()) return;
    // Git resolves this path itself, since in a linked worktree `.git` is a file and not a
    // directory.
    Result<std::string> git_path = git_run(root, {"rev-parse", "--git-path", "info/exclude"});
    if (!git_path) return;
    fs::path exclude(std::string(quorvel::text::trim(*git_path)));
    if (exclude.empty()) return;
    // Git's relative answer is relative to where it ran, which is `root`, not this process's
    // directory.
    if (exclude.is_relative()) exclude = root / exclude;
    std::error_code ec;
    fs::create_directories(exclude.parent_path(), ec);
    if (ec) return;
    std::string content;
    // A missing file leaves `content` empty, and the write below creates it.
    if (std::ifstream in(exclude, std::ios::binary); in) content.assign(std::istreambuf_iterator<char>(in), {});
    if (names_area(content)) return;
    // Without this newline the new pattern would join the last existing line and spoil both.
    if (!content.empty() && content.back() != '\n') content += '\n';
    content += std::string(kExcludeLine) + "\n";
    // Truncates and writes everything back, so `content` has to hold the old patterns as well as
    // the new one.
    std::ofstream out(exclude, std::ios::binary | std::ios::trunc);
    out << content;
}

}  // namespace quorvel::coding::host_rows::worktree
