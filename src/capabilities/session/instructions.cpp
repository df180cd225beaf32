// Finding, reading, shadowing and joining the instruction files.
#include "capabilities/session/instructions.hpp"

#include <memory>
#include <set>
#include <system_error>

#include "base/once_cell.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "capabilities/session/git_probe.hpp"
#include "capabilities/world/detail/resolve.hpp"
#include "config/capped_text.hpp"

namespace quorvel::capabilities::session::context {

namespace fs = std::filesystem;

namespace detail {

// The order is the priority: the first name that exists is selected and later ones are recorded as
// shadowed. With AGENTS.md and CLAUDE.md both present, AGENTS.md is loaded and CLAUDE.md is not.
constexpr std::string_view kProjectCandidates[] = {".quorvel.md", "QUORVEL.md", "AGENTS.md", "CLAUDE.md", "claude.md"};

// fs::status follows links, so a link to a regular file passes, while a dangling link or a folder
// does not. Errors go into `ec` instead of being thrown, and a path that cannot be examined counts
// as absent.
bool is_existing_regular_file(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(fs::status(path, ec));
}

// A file name need not be valid UTF-8, so the result is for display and must not be used to open
// the file.
std::string shown_path(const fs::path& path) { return utf8::decode_lossy(path.native()); }

// Whether `root` is the nearest folder at or above `dir` that holds a `.git` entry. The root git
// reports can be any folder a repository's own configuration names (core.worktree), such as the
// home folder above a downloaded project; only the repository the folders themselves lead to counts.
bool is_nearest_repository_root(const fs::path& dir, const fs::path& root) {
    // The walk below climbs from `dir` towards `root`, so `root` has to lie on that path.
    if (!world::detail::starts_with_components(dir, root)) return false;
    // With dir=/home/u/proj and root=/home/u, a /home/u/proj/.git is met first and the answer is
    // false. If the first `.git` on the way up is /home/u/.git, the answer is true.
    for (fs::path at = dir;; at = at.parent_path()) {
        std::error_code ec;
        // The entry is not followed and its type is not checked, so a `.git` file, as linked
        // worktrees have, counts like a folder.
        if (fs::exists(fs::symlink_status(at / ".git", ec))) return at == root;
        // The second test ends the loop at the file system root, whose parent path is itself.
        if (at == root || at == at.parent_path()) return false;
    }
}

}  // namespace detail

// The working directory is tested first, so `worktree_root`, which may have to ask git, is not
// called for targets inside it. The working directory is made canonical because the target is;
// comparing a path that still contains links would refuse files that are really inside.
bool LinkFence::admits(const fs::path& canonical_target) const {
    const fs::path dir = world::detail::canonical_or_none(working_dir).value_or(working_dir);
    if (world::detail::starts_with_components(canonical_target, dir)) return true;
    const auto root = worktree_root ? worktree_root() : std::nullopt;
    return root && world::detail::starts_with_components(canonical_target, *root) &&
           detail::is_nearest_repository_root(dir, *root);
}

// Checks run from cheap to costly: regular file, then fence, then read. The result is never
// Shadowed, because that depends on the other candidates and is decided in
// record_instruction_file.
InstructionRead read_instruction_file(const fs::path& path, const LinkFence* fence) {
    if (!detail::is_existing_regular_file(path)) return {InstructionStatus::Missing, std::nullopt};
    fs::path source = path;
    if (fence) {
        // Read what the fence admitted, not the link again: it could be pointed elsewhere meanwhile.
        auto target = world::detail::canonical_or_none(path);
        if (!target) return {InstructionStatus::Unreadable, std::nullopt};
        if (!fence->admits(*target)) return {InstructionStatus::Unreadable, std::nullopt, true};
        source = std::move(*target);
    }
    auto read = config::read_text_capped(source);
    if (!read) return {InstructionStatus::Unreadable, std::nullopt};
    // `trimmed` is a view into read->text, so the text may be moved away only once the view is no
    // longer needed.
    const std::string_view trimmed = text::trim(read->text);
    if (trimmed.empty()) return {InstructionStatus::Empty, std::move(read->text)};
    std::string body(trimmed);
    // The marker is added after the emptiness test, so a cut-off text of nothing but white space
    // stays Empty.
    if (read->truncated) body += "\n[truncated: instructions file exceeds 1 MiB]";
    return {InstructionStatus::Loaded, std::move(body)};
}

void record_instruction_file(std::vector<InstructionFile>& files, std::vector<std::string>& texts, const fs::path& path,
                             std::string_view scope, bool project_file_seen, const LinkFence* fence) {
    InstructionRead read = read_instruction_file(path, fence);
    // A shadowed file keeps its content but adds no section. A missing one stays Missing, so that
    // it is not reported as shadowed.
    if (project_file_seen) {
        if (read.status != InstructionStatus::Missing) read.status = InstructionStatus::Shadowed;
    } else if (read.status == InstructionStatus::Loaded) {
        texts.push_back("=== " + std::string(scope) + " INSTRUCTIONS (" + detail::shown_path(path) + ") ===\n" +
                        *read.content);
    }
    files.push_back({path, std::move(read.content), scope, false, read.status, read.link_leaves_project});
}

InstructionSet discover_instruction_files(const fs::path& home_dir, const fs::path& working_dir,
                                          const LinkFence& fence) {
    InstructionSet set;
    std::vector<std::string> texts;
    // The home directory's file is the user's own: a link there may lead anywhere.
    record_instruction_file(set.files, texts, home_dir / "QUORVEL.md", kGlobalScope, false, nullptr);

    std::set<fs::path> seen;
    bool project_file_seen = false;
    for (const std::string_view name : detail::kProjectCandidates) {
        const fs::path path = working_dir / name;
        // Existence, not a successful read, decides the selection: an empty or unreadable
        // .quorvel.md still shadows AGENTS.md.
        const bool exists = detail::is_existing_regular_file(path);
        if (exists) {
            std::error_code ec;
            fs::path canonical = fs::canonical(path, ec);
            // A second name for a file already looked at (a link, a case-insensitive file system).
            if (!seen.insert(ec ? path : canonical).second) continue;
        }
        // Missing candidates are recorded too, which lets instruction_changes notice when one
        // appears later.
        record_instruction_file(set.files, texts, path, kProjectScope, project_file_seen, &fence);
        project_file_seen = project_file_seen || exists;
    }

    record_instruction_file(set.files, texts, working_dir / ".quorvel.user.md", kUserScope, false, &fence);

    if (!texts.empty()) {
        set.text = std::string(kInstructionsPreamble);
        for (const auto& section : texts) set.text += "\n\n" + section;
    }
    return set;
}

// The cell is shared through a pointer because std::function copies its callable; all copies of
// the fence then use one probe result. A failed probe is kept as "no worktree", which limits links
// to the working directory.
InstructionSet discover_instruction_files(const fs::path& home_dir, const fs::path& working_dir) {
    auto root = std::make_shared<OnceCell<std::optional<fs::path>>>();
    const LinkFence fence{working_dir, [root, working_dir] {
                              return root->get_or_init([&]() -> std::optional<fs::path> {
                                  auto probed = probe_worktree_root(working_dir);
                                  if (!probed) return std::nullopt;
                                  return std::move(probed).value();
                              });
                          }};
    return discover_instruction_files(home_dir, working_dir, fence);
}

std::vector<InstructionFile> instruction_changes(const std::vector<InstructionFile>& files, const LinkFence& fence) {
    std::vector<InstructionFile> out = files;
    for (auto& entry : out) {
        const InstructionRead now = read_instruction_file(entry.path, entry.scope == kGlobalScope ? nullptr : &fence);
        // A fresh read never yields Shadowed, so comparing statuses would mark such an entry as
        // changed each time.
        if (entry.status == InstructionStatus::Shadowed) {
            entry.changed = now.status == InstructionStatus::Missing;
        } else {
            entry.changed = now.status != entry.status || now.content != entry.content;
        }
    }
    return out;
}

std::vector<std::string> instruction_file_warnings(const std::vector<InstructionFile>& files) {
    // Among the project entries at most one is neither Shadowed nor Missing, and it is the file
    // that the shadowing messages name.
    const InstructionFile* selected = nullptr;
    for (const auto& entry : files) {
        if (entry.scope == kProjectScope && entry.status != InstructionStatus::Shadowed &&
            entry.status != InstructionStatus::Missing) {
            selected = &entry;
            break;
        }
    }
    std::vector<std::string> lines;
    for (const auto& entry : files) {
        std::string why;
        switch (entry.status) {
            case InstructionStatus::Empty:
                why = "selected instruction file is empty; no instructions loaded";
                break;
            case InstructionStatus::Unreadable:
                why = entry.link_leaves_project
                          ? "selected instruction file is a link leading outside the project; no instructions loaded"
                          : "selected instruction file cannot be read as UTF-8; no instructions loaded";
                break;
            case InstructionStatus::Shadowed:
                if (selected) why = "not loaded: shadowed by " + detail::shown_path(selected->path);
                break;
            case InstructionStatus::Loaded:
            case InstructionStatus::Missing:
                break;
        }
        if (!why.empty()) lines.push_back("[instructions] " + detail::shown_path(entry.path) + ": " + why);
    }
    return lines;
}

}  // namespace quorvel::capabilities::session::context
