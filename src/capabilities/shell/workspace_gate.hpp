// What a shell command destroys or overwrites, for the gate that asks before a command reaches
// outside the workspace: the target words, or that they cannot be read from the text; and the
// scope keys of the targets that lie outside.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel::capabilities::shell::sensitive_path {
class SensitivePaths;
}

namespace quorvel::capabilities::shell::bash_workspace_gate {

inline constexpr std::string_view kUnresolvablePrefix = "bash-unresolvable::";

struct Analysis {
    enum class Kind { None, Unresolvable, Targets };
    Kind kind = Kind::None;
    std::vector<std::string> targets;  // for Targets: as the shell reads them, in order
    // Some command removes whole trees (`rm -r`, `find -delete`, `git clean`): a grant for the
    // folder above a target would cover every sibling tree too.
    bool recursive = false;

    bool operator==(const Analysis&) const = default;
};

// Redirections and the file commands (rm, rmdir, unlink, mv, cp, shred, truncate, dd, tee, ln,
// sed -i), also inside subshells, substitutions, `bash -c` and `eval` scripts; `find -delete`,
// `find -exec rm` and `git clean` name their start paths; `xargs` feeding a file command, a
// program word that is an expansion, or a relative target after a directory change cannot be read.
Analysis analyze(std::string_view command);

using MovePair = std::pair<std::string, std::string>;  // (source, destination)
// Each source of each `mv`, with its destination.
std::vector<MovePair> move_pairs(std::string_view command);

struct OutsideKeys {
    bool nothing_outside = true;
    std::vector<std::string> keys;  // "bashdir::<folder>", sorted, without repeats
    bool operator==(const OutsideKeys&) const = default;
};
// Targets neither in the workspace nor in a temporary folder, and destinations of moves that take
// a workspace file out of the workspace (a temporary folder does not excuse those). Touches the
// disk: run it on a blocking thread.
OutsideKeys outside_scope_keys(const std::vector<std::string>& written, const std::vector<MovePair>& pairs,
                               const std::filesystem::path& base, const std::filesystem::path& workspace);

// A target, resolved against the working folder, is protected; so is the place a link leads it to.
bool is_protected_command_target(std::string_view target, const std::filesystem::path& working_dir,
                                 const std::filesystem::path& user_data_dir);

// What the gate does with a bash command: let it pass, or ask about it as touching a sensitive
// target (every time) or as writing outside the workspace (under `grant_key`).
struct GateDecision {
    enum class Kind { Pass, AskSensitive, AskOutside };
    Kind kind = Kind::Pass;
    std::string grant_key;
    bool rememberable = false;  // a recursive removal outside is asked about every time
    bool operator==(const GateDecision&) const = default;
};
// `permission_key` is the shell tool's key for the call, used when the targets cannot be read.
// Touches the disk: run it on a blocking thread.
GateDecision judge(std::string_view command, const std::filesystem::path& working_dir,
                   const sensitive_path::SensitivePaths& sensitive, std::string_view permission_key);

}  // namespace quorvel::capabilities::shell::bash_workspace_gate
