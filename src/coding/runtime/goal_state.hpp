// The live goal (`GoalController`), the snapshot it publishes (`GoalProgress`) and the small state
// changes every goal handler shares.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/async/cancel.hpp"
#include "base/clock.hpp"
#include "config/goal.hpp"

namespace quorvel::coding::runtime {

enum class GoalPhase : std::uint8_t {
    Pursuing = 0,
    Paused = 1,
    PausedAtCap = 2,
    Satisfied = 3,
    Ended = 4,
};

enum class GoalOutcome : std::uint8_t {
    Met = 0,
    Stopped = 1,
    Failed = 2,
    Cancelled = 3,
};
// The outcome byte of a goal that has none.
inline constexpr std::uint8_t kNoGoalOutcome = 255;

enum class GoalRecoveryKind : std::uint8_t {
    Provider = 0,
    Evaluator = 1,
};

// "Pursuing", "Paused", "PausedAtCap", "Satisfied", "Ended".
std::string_view goal_phase_name(GoalPhase phase);
// "Met", "Stopped", "Failed", "Cancelled".
std::string_view goal_outcome_name(GoalOutcome outcome);
// "provider", "evaluator".
std::string_view goal_recovery_kind_name(GoalRecoveryKind kind);
// The outcome a byte holds; none for 255 or any byte that names no outcome.
std::optional<GoalOutcome> goal_outcome_of(std::uint8_t code);

struct GoalTokenUsage {
    std::uint64_t input = 0;
    std::uint64_t output = 0;
    std::uint64_t cached = 0;

    bool operator==(const GoalTokenUsage&) const = default;
};

struct GoalRecoveryProgress {
    GoalRecoveryKind kind = GoalRecoveryKind::Provider;
    std::uint32_t attempt = 0;
    std::uint32_t max_attempts = 0;
    // Whole seconds until the retry, rounded up; 0 when no retry time is set or it has passed.
    std::uint64_t retry_in_secs = 0;

    bool operator==(const GoalRecoveryProgress&) const = default;
};

struct GoalRunReport {
    std::optional<GoalTokenUsage> usage;
    std::uint32_t provider_recoveries = 0;
    std::uint32_t evaluator_attempts = 0;
    std::uint64_t tool_calls = 0;
    std::uint64_t tokens = 0;  // input plus output
    std::uint64_t waiting_secs = 0;
    std::uint64_t time_limit_secs = 0;  // 0: no time budget
    // Seconds until the deadline, rounded up, 0 once passed; none without a deadline.
    std::optional<std::uint64_t> remaining_time_secs;

    bool operator==(const GoalRunReport&) const = default;
};

// What the front ends, the goal projection and the checkpoint see of a goal.
struct GoalProgress {
    bool active = false;
    std::optional<GoalOutcome> terminal;
    GoalPhase phase = GoalPhase::Pursuing;
    std::uint32_t round = 0;
    std::optional<std::uint32_t> max_rounds;
    std::uint64_t elapsed_secs = 0;
    std::string condition;
    std::optional<std::string> last_reason;
    std::optional<GoalRecoveryProgress> recovery;
    GoalRunReport report;
    bool evaluation_ready = false;

    bool operator==(const GoalProgress&) const = default;
};

// The configured `[goal.recovery]` settings a goal carries; a new goal has the defaults.
using GoalRecoverySettings = config::GoalRecoveryConfig;

// One run of failures of one kind, from its first back-off to the success that resets it.
struct GoalRecoveryEpisode {
    std::optional<Clock::MonoTime> first_failure_at;
    std::optional<Clock::MonoTime> long_wait_started_at;
    std::uint32_t short_attempts = 0;
    std::uint32_t long_attempts = 0;

    bool operator==(const GoalRecoveryEpisode&) const = default;
};

// The live goal; owned and changed by the runtime task alone.
struct GoalController {
    // The runtime's goal counter when this controller was made (the goal id).
    std::uint64_t serial = 0;
    std::string condition;
    bool active = true;
    GoalPhase phase = GoalPhase::Pursuing;
    std::uint8_t outcome = kNoGoalOutcome;
    std::optional<std::string> last_reason;
    std::uint32_t round = 0;
    std::optional<std::uint32_t> max_rounds;  // none when made with 0

    Clock::MonoTime started_at{};
    std::uint64_t elapsed_carry_secs = 0;  // carried over from a checkpoint
    std::optional<Clock::MonoTime> deadline;
    std::optional<Clock::MonoTime> waiting_since;  // the open waiting interval
    std::uint64_t waiting_secs = 0;                // closed waiting intervals

    // The pending recovery, if any.
    std::optional<Clock::MonoTime> retry_at;
    std::uint64_t retry_delay_secs = 0;
    std::optional<GoalRecoveryKind> recovery_kind;
    std::uint32_t recovery_attempt = 0;
    std::uint32_t recovery_max_attempts = 0;
    // Advanced by every recovery reset: wake-ups and evaluations carry it, so stale ones are ignored.
    std::uint64_t recovery_generation = 0;
    async::CancelToken goal_token;
    // A child of `goal_token`, replaced at every recovery reset.
    async::CancelToken recovery_token;

    std::optional<GoalTokenUsage> usage = GoalTokenUsage{};
    std::uint64_t tokens = 0;
    std::uint64_t tool_calls = 0;
    std::uint64_t time_limit_secs = 0;
    std::uint32_t provider_recoveries = 0;
    std::uint32_t evaluator_attempts = 0;

    bool evaluation_ready = false;
    // The next continuation carries the goal recovery context.
    bool recovery_context_pending = false;
    // The next evaluation puts its supplemental evidence into its first request.
    bool expand_evidence_next = false;

    GoalRecoverySettings recovery_settings;
    GoalRecoveryEpisode provider_episode;
    GoalRecoveryEpisode evaluator_episode;

    // Kept for the runtime's evaluation rounds.
    bool retained = false;
    bool reevaluate_only = false;
    // The last verdict found the goal unmet while a background job the model asked to be told
    // about still runs: the held turn waits for the job's notice (or the goal's deadline).
    bool waiting_for_background = false;
    std::uint32_t rounds_without_new_evidence = 0;
    std::string latest_report;  // at most 6000 characters and the truncation mark
};
using GoalState = GoalController;

// Longest goal text a goal may start with: a longer one could never come back from a checkpoint.
inline constexpr std::size_t kMaxGoalConditionBytes = 32768;

// Reasons the runtime stores when it parks a restored goal.
inline constexpr std::string_view kRestoredPausedReason =
    "目标已恢复并暂停；先核对工作进度，再发送消息继续；已完成主工作可用 /goal recheck 仅重评估。";
inline constexpr std::string_view kRestoredAtTimeCapReason =
    "恢复的目标已达到原时间上限；明确续接后才会获得新预算。";

namespace goal {

// None when the condition fits; else the refusal text "goal condition exceeds 32768 bytes".
std::optional<std::string> check_condition_size(std::string_view condition);

// A new goal: active, Pursuing, no outcome, round 0, counters 0, usage present and zero, default
// recovery settings, a new goal token; `max_rounds` 0 means no round budget and `time_limit_secs`
// 0 no deadline.
GoalController new_state(std::uint64_t serial, std::string condition, std::uint32_t max_rounds,
                         std::uint64_t time_limit_secs, Clock::MonoTime now);

// The published snapshot at `now`; changes nothing.
GoalProgress progress_snapshot(const GoalController& goal, Clock::MonoTime now);

// Closes the open waiting interval, clears the pending recovery, the evidence flag and the wait for
// a background job, renews the recovery token (cancelling the old one) and advances the recovery
// generation.
void reset_recovery(GoalController& goal, Clock::MonoTime now);

// Another round of the goal starts: one more round (saturating), pending work reset, and the
// evaluation-ready and recheck marks cleared.
void begin_round(GoalController& goal, Clock::MonoTime now);

// Inactive, Ended, with `outcome` and `reason`.
void end_goal(GoalController& goal, GoalOutcome outcome, std::string reason, Clock::MonoTime now);

// Inactive, PausedAtCap, outcome Stopped, `reason`; the next continuation carries no recovery context.
void pause_at_cap(GoalController& goal, std::string reason, Clock::MonoTime now);

// Inactive, Paused, no outcome, `reason`; the goal token is cancelled.
void pause(GoalController& goal, std::string reason, Clock::MonoTime now);

// Active and Pursuing again, with no outcome and `reason` as its reason (none clears it): a new
// epoch, a new work token (a pause cancelled the old one), the start instant moved to `now` with
// the elapsed time kept, and no wait for background work, re-evaluation mark or retention left.
void reactivate(GoalController& goal, std::optional<std::string> reason, Clock::MonoTime now);

// The person's message continues a paused goal: reactivated without a reason, its recovery data
// consumed and its no-new-evidence count at 0; one paused at its cap also starts over at round 0,
// with both recovery episodes cleared and a fresh deadline for its time budget (none without one).
void resume(GoalController& goal, Clock::MonoTime now);

// Adds one provider response's tokens (cached tokens count only in `usage`), saturating.
void add_usage(GoalController& goal, std::uint32_t input, std::uint32_t output, std::uint32_t cached);

// The goal's completed work waits for the evaluator: one more evaluator attempt, recovery reset and
// both episodes cleared, progress shown as evaluator attempt 0 of min(limit, 10). Answers the
// configured evaluator attempt limit.
std::uint32_t mark_awaiting_evaluation(GoalController& goal, Clock::MonoTime now);

// Replaces the goal's recovery settings with the configured ones.
void apply_recovery_settings(GoalController& goal, const GoalRecoverySettings& settings);

// A paused controller rebuilt from a checkpoint's progress (`serial` is the runtime's next goal id):
// Paused with the restore reason, or PausedAtCap when its time budget was spent.
GoalController restore_from_checkpoint(std::uint64_t serial, const GoalProgress& progress, Clock::MonoTime now);

}  // namespace goal

}  // namespace quorvel::coding::runtime
