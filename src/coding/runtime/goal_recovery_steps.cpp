// The goal's automatic recovery in the runtime.
#include "coding/runtime/goal_recovery_steps.hpp"

#include "base/log.hpp"
#include "coding/runtime/goal_continuation.hpp"
#include "coding/runtime/runtime_state.hpp"

namespace quorvel::coding::runtime::goal_recovery {

std::optional<std::uint64_t> schedule_retry(RuntimeState& state, GoalRecoveryKind kind,
                                            std::optional<std::uint64_t> min_delay_secs) {
    if (!state.goal) return std::nullopt;
    GoalController& goal = *state.goal;
    const RecoverySchedule schedule =
        goal::schedule_recovery(goal, kind, min_delay_secs, state.clock->mono_now(), state.backoff_jitter);
    if (!schedule.scheduled) return std::nullopt;
    spawn_goal_wakeup(state.goal_feeds.wakeup_sender, state.generation, goal, schedule.delay_secs, *state.clock);
    ++state.goal_timers_started;
    publish_goal_progress(state, goal);
    log::write(log::Level::info, goal_continuation::kLogTarget,
               kind == GoalRecoveryKind::Evaluator ? "goal evaluator recovery scheduled"
                                                   : "goal provider recovery scheduled",
               {{"generation", state.generation}, {"goal_id", goal.serial}, {"delay_secs", schedule.delay_secs}});
    return schedule.delay_secs;
}

bool failure_recoverable(const RuntimeState&, std::uint8_t) { return false; }

bool start_provider_recovery(RuntimeState&, HeldTurn) { return false; }

void take_wakeup(RuntimeState&, const GoalWakeup&) {}

}  // namespace quorvel::coding::runtime::goal_recovery
