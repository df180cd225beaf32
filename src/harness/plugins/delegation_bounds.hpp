// What a delegated agent (a team member or a task child) may never do, refused ahead of every rule
// and question: a shell, delegating further, sensitive paths, patches, writes outside its lane.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "capabilities/tools/scope_gate.hpp"

namespace quorvel::harness::delegation_bounds {

// Shells and further delegation: `bash`, `bash_start`, `pwsh`, `pwsh_start`, `team`, `task` and
// every `subagent_` tool.
bool never_delegated(std::string_view tool);
std::string never_runs_text(std::string_view tool);
std::string sensitive_text(std::string_view tool);
inline constexpr std::string_view kPatchesOwnedByLead =
    "patch imports and immutable plans are owned by the lead session; return this task to the lead";

// The lane check of one write call (`edit_file`, `write_file`, `search_replace`,
// `parallel_edit_files`, `import_patch`, `apply_patch`); none for any other tool or a call that may
// run. Touches the disk (canonicalisation only).
std::optional<std::string> lane_refusal(std::string_view tool, std::string_view arguments,
                                        const capabilities::tools::scope_gate::CheckContext& context);

}  // namespace quorvel::harness::delegation_bounds
