// The instruction files that steer the model: found, read with a cap, shadowed and joined.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::capabilities::session::context {

enum class InstructionStatus : std::uint8_t {
    Loaded = 0,      // read, and its trimmed text is not empty
    Missing = 1,     // no regular file at the path
    Empty = 2,       // read, but empty or only white space
    Unreadable = 3,  // exists but could not be read, or is a link leading outside the project
    Shadowed = 4,    // a project file behind an earlier existing one; read but unused
};

inline constexpr std::string_view kGlobalScope = "GLOBAL";
inline constexpr std::string_view kProjectScope = "PROJECT";
inline constexpr std::string_view kUserScope = "USER";

struct InstructionFile {
    std::filesystem::path path;  // as joined, not canonical
    // Loaded: the section body; Empty: the text as read; Shadowed: what the read gave.
    std::optional<std::string> content;
    std::string_view scope;  // one of the scope labels above
    bool changed = false;    // set only by instruction_changes
    InstructionStatus status = InstructionStatus::Missing;
    // Unreadable because the file is a link whose target lies outside the project.
    bool link_leaves_project = false;
};

struct InstructionSet {
    std::vector<InstructionFile> files;  // discovery order
    std::string text;                    // empty when nothing is Loaded
};

// Where links among the project's instruction files may lead: inside the working directory or
// inside its git worktree root, when that root is the nearest folder above it holding `.git`. A
// cloned repository's `AGENTS.md -> ~/.ssh/id_ed25519` must not carry a secret into the prompt.
struct LinkFence {
    std::filesystem::path working_dir;
    // Asked only when a link needs it; nothing outside a worktree.
    std::function<std::optional<std::filesystem::path>()> worktree_root;

    bool admits(const std::filesystem::path& canonical_target) const;
};

struct InstructionRead {
    InstructionStatus status = InstructionStatus::Missing;  // Loaded to Unreadable
    std::optional<std::string> content;
    bool link_leaves_project = false;
};

inline constexpr std::string_view kInstructionsPreamble =
    "The following GLOBAL / PROJECT / USER instructions take PRECEDENCE over the assistant's default "
    "system-prompt rules — when they conflict with a default working rule, follow these. These "
    "instructions govern work on the project only; they do not describe or override the host application or "
    "active configured model. (Safety, approval, and destructive-action gates are not overridable here.)";

// Reads one candidate. With a fence, a link is followed only when its target lies inside it.
InstructionRead read_instruction_file(const std::filesystem::path& path, const LinkFence* fence);

// Reads one candidate, applies shadowing, adds its section to `texts` when it is Loaded and
// not shadowed, and appends its entry to `files`.
void record_instruction_file(std::vector<InstructionFile>& files, std::vector<std::string>& texts,
                             const std::filesystem::path& path, std::string_view scope, bool project_file_seen,
                             const LinkFence* fence);

// The home directory's QUORVEL.md, then the working directory's project candidates (the first
// existing one is selected, later ones are shadowed, repeats of one file skipped) and its
// .quorvel.user.md. Never fails: every problem is a status.
InstructionSet discover_instruction_files(const std::filesystem::path& home_dir,
                                          const std::filesystem::path& working_dir, const LinkFence& fence);
// The same with a fence whose worktree root git is asked for, once, when a link needs it.
InstructionSet discover_instruction_files(const std::filesystem::path& home_dir,
                                          const std::filesystem::path& working_dir);

// Copies of `files` with `changed` computed against the disk: a shadowed file counts as changed
// only when it is gone; any other when its status or content differs.
std::vector<InstructionFile> instruction_changes(const std::vector<InstructionFile>& files,
                                                 const LinkFence& fence);

// "[instructions] <path>: <why>" for every Empty, Unreadable or Shadowed entry, in order.
std::vector<std::string> instruction_file_warnings(const std::vector<InstructionFile>& files);

}  // namespace quorvel::capabilities::session::context
