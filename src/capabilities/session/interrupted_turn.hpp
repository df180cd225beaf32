// Repairing a native session whose process died in the middle of a turn: the last unfinished
// reply restored, calls without a result closed as "outcome unknown", the model and the user
// told, and the turn ended. Nothing runs again.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/result.hpp"
#include "capabilities/session/locks.hpp"

namespace quorvel::capabilities::session {

// The notice for the model, the start of the summary shown to the user.
inline constexpr std::string_view kInterruptedTurnNotice =
    "上一轮未正常结束，已恢复已保存的输出和执行记录。未收到结果的工具状态未知；继续前请核对现场，避免重复执行。";
inline constexpr std::string_view kUnknownToolOutcome =
    "Runtime exited before a tool result was recorded. Execution outcome is unknown: it may have completed or "
    "changed external state. Verify the actual state before retrying; do not assume it failed or rerun "
    "automatically.";
inline constexpr std::string_view kInterruptedTurnError =
    "Runtime exited before this turn finished; execution was not automatically resumed.";

// Nothing when the log's last turn (after what a fork inherited) was ended, withdrawn or
// compacted away; otherwise the summary text, after one append under `lease` stamped with
// `clock`'s time. Runs under the lease, before the runtime appends anything.
Result<std::optional<std::string>> recover_interrupted_turn(const std::filesystem::path& dir, const SessionLease& lease,
                                                            const Clock& clock = system_clock());

}  // namespace quorvel::capabilities::session
