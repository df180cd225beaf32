// The goal's controller checkpoint: the `<id>.controller` file beside a session's event log that
// lets a goal outlive the process, its writer state and its record.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/guarded.hpp"
#include "base/result.hpp"
#include "coding/runtime/goal_state.hpp"

namespace quorvel::capabilities::session {
struct SessionLease;
}  // namespace quorvel::capabilities::session

namespace quorvel::coding::runtime {

inline constexpr std::uint64_t kGoalCheckpointLimit = 131072;
inline constexpr std::string_view kGoalCheckpointKind = "controller checkpoint";
inline constexpr std::string_view kGoalCheckpointNeedsNative = "controller checkpoints require a native event session";
inline constexpr std::string_view kGoalCheckpointMismatch = "目标检查点版本或会话标识不匹配；未恢复，也不会覆盖它。";

// The event log's state when a checkpoint was written.
struct LogMarker {
    std::uint64_t bytes = 0;
    std::uint64_t modified_ns = 0;

    bool operator==(const LogMarker&) const = default;
};

struct GoalCheckpoint {
    std::uint32_t version = 1;
    std::int64_t saved_at_ms = 0;
    std::string session_id;
    std::string working_dir;
    LogMarker marker;
    GoalProgress progress;

    bool operator==(const GoalCheckpoint&) const = default;
};

// The session a checkpoint belongs to.
struct CheckpointBinding {
    std::filesystem::path index_path;
    std::filesystem::path sessions_dir;
    std::string session_id;
    std::filesystem::path working_dir;
    std::shared_ptr<capabilities::session::SessionLease> lease;  // none: the session is not leased
};

// The runtime's checkpoint writer: what it last wrote (or saw), for which binding, and why it
// writes no more for that binding.
struct ControllerCheckpointState {
    std::shared_ptr<const GoalProgress> last_written;
    std::optional<CheckpointBinding> binding;
    std::optional<std::string> blocked_reason;
};

// The goal projection: the latest published goal progress, none without a goal.
using GoalProjection = Guarded<std::shared_ptr<const GoalProgress>>;

namespace goal_checkpoint {

// The size and modification time (nanoseconds since 1970, saturating) of the session's event log.
Result<LogMarker> log_marker(const std::filesystem::path& sessions_dir, std::string_view id);

// Saves the projection's goal when it differs from what was last written. Nothing happens while
// the writer is blocked, without a binding or without a goal. Answers the failure text, after
// which the writer is blocked for this binding.
std::optional<std::string> write_checkpoint(ControllerCheckpointState& writer, GoalProjection& projection,
                                            const Clock& clock);

// The checkpoint of the bound session, validated and brought up to date: none when the session has
// none. A failure blocks the writer for this binding; the error's text is what the person is told.
Result<std::optional<GoalProgress>> read_back(ControllerCheckpointState& writer, const Clock& clock);

}  // namespace goal_checkpoint

}  // namespace quorvel::coding::runtime
