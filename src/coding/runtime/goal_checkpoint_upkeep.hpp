// The runtime's side of the controller checkpoint: saving the goal at every loop pass, restoring it
// when the bound session changes, and what a failure does to the goal.
#pragma once

#include <memory>
#include <optional>

#include "base/result.hpp"
#include "coding/runtime/goal_state.hpp"
#include "coding/runtime/runtime_error.hpp"

namespace quorvel::coding::runtime {

struct RuntimeState;

inline constexpr std::string_view kLeavingSessionUnsaved = "离开会话时目标检查点未保存：";
inline constexpr std::string_view kGoalRestoreUnavailable = "目标恢复状态不可用：";
inline constexpr std::string_view kGoalCheckpointUnusable = "目标检查点不可用，自动续接已停止：";
inline constexpr std::string_view kGoalCheckpointSaveFailed = "目标检查点保存失败：";

namespace goal_checkpoint {

// At the top of every loop pass: the same binding saves the goal when it changed; a new binding
// saves for the old one a last time, then restores the new session's goal (always paused).
void upkeep(RuntimeState& state);

// The last save as the runtime stops (a failure is told as a notice), then the writer is dropped.
void save_at_stop(RuntimeState& state);

// For handlers that answer after changing the goal: `GoalUnavailable` with the recorded failure or
// the write's error, else success.
Result<void, RuntimeError> save_for_reply(RuntimeState& state);

// `GoalUnavailable` with the recorded checkpoint failure; none without one.
std::optional<RuntimeError> failure_error(const RuntimeState& state);

// The live goal's snapshot now; none without a live goal.
std::shared_ptr<const GoalProgress> live_goal_progress(const RuntimeState& state);

}  // namespace goal_checkpoint

}  // namespace quorvel::coding::runtime
