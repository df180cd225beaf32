// The loop-policy rows: each one a plugin, and the list a product mounts them from.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "plexus/plugin.hpp"

namespace quorvel {
class EnvSnapshot;
}

namespace quorvel::harness::policy {

struct RowInfo {
    std::string_view id;
    std::string_view description;
    std::vector<std::string_view> requires_seams;
    std::vector<std::string_view> uses;
    std::vector<std::string_view> fills;
};
using MountFn = std::function<plexus::Async<Result<void>>(plexus::Context, const plexus::RowConfig&)>;

// A plugin from its description and its mount.
std::shared_ptr<plexus::Plugin> make_row(RowInfo info, MountFn mount);

// Rows whose waits go through `clock`, so tests inject one that does not really sleep.
std::shared_ptr<plexus::Plugin> llm_retry_row(Clock& clock = system_clock());
std::shared_ptr<plexus::Plugin> llm_rate_limit_row(Clock& clock = system_clock());
std::shared_ptr<plexus::Plugin> llm_request_timeout_row(Clock& clock = system_clock());
std::shared_ptr<plexus::Plugin> repeat_fuse_row(Clock& clock = system_clock());
std::shared_ptr<plexus::Plugin> tool_loop_guard_row();
std::shared_ptr<plexus::Plugin> reasoning_effort_row();
std::shared_ptr<plexus::Plugin> reasoning_filter_row();
std::shared_ptr<plexus::Plugin> image_budget_row();
std::shared_ptr<plexus::Plugin> round_cap_row();
std::shared_ptr<plexus::Plugin> token_budget_row();
std::shared_ptr<plexus::Plugin> tool_exec_parallel_row();
std::shared_ptr<plexus::Plugin> truncation_recovery_row();
std::shared_ptr<plexus::Plugin> llm_stream_recovery_row(Clock& clock = system_clock());

// History compaction: the providers of the `compaction` seam (each also installs the proactive
// trigger) and compact-and-retry on an overflow.
std::shared_ptr<plexus::Plugin> compaction_summary_row(Clock& clock = system_clock());
std::shared_ptr<plexus::Plugin> compaction_tail_row();
std::shared_ptr<plexus::Plugin> compaction_overflow_row();

inline constexpr std::string_view kStreamContinuationPrompt =
    "The previous response was cut off mid-stream. The preserved assistant message and any interrupted tool results "
    "above are authoritative — continue from that saved progress. Do not repeat tool calls that already completed, "
    "and do not restart the task.";
std::shared_ptr<plexus::Plugin> telemetry_row(Clock& clock = system_clock());

// Tool-call policies, all ahead of the approval gate: argument repair, allow and deny rules, and
// plan mode (not in the base list: it refuses every tool that is not read-only).
std::shared_ptr<plexus::Plugin> tool_args_repair_row();
std::shared_ptr<plexus::Plugin> permissions_row();
std::shared_ptr<plexus::Plugin> plan_mode_row();

// Oversized tool results saved whole and shown head + tail, with `fetch_output` to read the rest.
// The threshold variable is read from `env` (null: the process's environment) on every call.
std::shared_ptr<plexus::Plugin> tool_output_artifact_row(std::shared_ptr<const EnvSnapshot> env = nullptr);

// Approval without a person: a fixed policy in the `approval` seam behind the approval gate; an
// `open_file` target in the workspace marked approved; a delegated agent kept to its lane.
std::shared_ptr<plexus::Plugin> approval_row();
std::shared_ptr<plexus::Plugin> open_file_workspace_row();
std::shared_ptr<plexus::Plugin> delegation_bounds_row();

inline constexpr std::string_view kPlanModePrompt =
    "PLAN MODE IS ACTIVE. Investigate with read-only tools only, then present a concrete plan and stop. Do not edit "
    "files, run mutating commands, or ask to proceed — the user will decide.";

// The reasoning text without the placeholders models put there instead of reasoning, trimmed.
std::string without_placeholder_reasoning(std::string reasoning);

// Every loop-policy row, in the order the base row list mounts them.
std::vector<std::shared_ptr<plexus::Plugin>> loop_policy_rows(Clock& clock = system_clock());

}  // namespace quorvel::harness::policy
