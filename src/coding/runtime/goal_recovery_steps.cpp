// The goal's automatic recovery in the runtime.
#include "coding/runtime/goal_recovery_steps.hpp"

#include <chrono>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/log.hpp"
#include "coding/runtime/goal_caps.hpp"
#include "coding/runtime/goal_continuation.hpp"
#include "coding/runtime/goal_continuation_prompt.hpp"
#include "coding/runtime/runtime_state.hpp"
#include "coding/runtime/stop_command.hpp"

namespace quorvel::coding::runtime::goal_recovery {

namespace goal_recovery_steps_detail {

// Runs the wait-and-retry cycle of a goal whose turn or evaluation failed. schedule_retry asks the
// goal for a delay and starts a timer. Its wake-up reaches take_wakeup, which checks for blockers,
// caps and the time budget before it spends an attempt on a new evaluation or a continuation
// prompt. The failed turn stays in state.held_turn during the wait, because both kinds of retry
// start from it. state.goal_timer_generation records which generation the timer was started under,
// so rearm_after_generation_change can replace one that was overtaken.
constexpr std::string_view kProviderBudgetSpent =
    "provider recovery budget exhausted; goal retained; check provider/network and send a message to continue";
constexpr std::string_view kRecoveryBlocked =
    "automatic recovery blocked; resolve the runtime or pending policy first";
constexpr std::string_view kRecoveryTimeSpent = "recovery time budget exhausted; goal retained";
constexpr std::string_view kRecoveryInProgress = "automatic goal recovery in progress";
constexpr std::string_view kDispatchFailed = "continuation dispatch failed";

bool recovery_blocked(const RuntimeState& state) {
    return !state.agent_ready || state.stop_reason.has_value() || state.pending_intervention.has_value();
}

// A pending intervention blocks recovery but does not count here, so a goal blocked by that alone
// settles as Idle.
RuntimePhase settled_phase(const RuntimeState& state) {
    return state.agent_ready && !state.stop_reason ? RuntimePhase::Idle : RuntimePhase::Stopped;
}

// The goal, kept for the person, shows why; the held turn ends with its own end reason.
void release_to_person(RuntimeState& state, const GoalController& goal, RuntimePhase phase) {
    publish_goal_progress(state, goal);
    // Needs a held turn: its end reason is read without a check.
    goal_continuation::release_held_turn(state, state.held_turn->end_reason, phase);
}

// Holds at the maximum, so a full counter does not wrap to 0.
std::uint32_t plus_one(std::uint32_t n) { return n == std::numeric_limits<std::uint32_t>::max() ? n : n + 1; }

// The attempt is counted and the pending wait closed; the progress shown (kind, attempt, maximum,
// delay) and the evidence flag stay, so the person still sees which retry this is.
void begin_attempt(RuntimeState& state, GoalController& goal, GoalRecoveryKind kind) {
    // These totals cover the whole goal and go into its report; they are separate from
    // recovery_attempt, which shows the position within the current series.
    if (kind == GoalRecoveryKind::Provider) {
        goal.provider_recoveries = plus_one(goal.provider_recoveries);
    } else {
        goal.evaluator_attempts = plus_one(goal.evaluator_attempts);
    }
    // reset_recovery clears this flag and the recovery kind, so the flag is saved first and both
    // are written back afterwards.
    const bool expand_evidence_next = goal.expand_evidence_next;
    const std::uint64_t retry_delay_secs = goal.retry_delay_secs;
    // Adds the finished wait to waiting_secs and clears retry_at. With retry_at empty,
    // rearm_after_generation_change no longer sees a waiting goal and starts no second timer while
    // the attempt runs.
    goal::reset_recovery(goal, state.clock->mono_now());
    goal.recovery_kind = kind;
    goal.retry_delay_secs = retry_delay_secs;
    goal.expand_evidence_next = expand_evidence_next;
    goal.last_reason = std::string(kRecoveryInProgress);
    publish_goal_progress(state, goal);
}

void evaluate_again(RuntimeState& state) {
    // A held turn without a conversation is evaluated over an empty span instead of dereferencing
    // null.
    const std::shared_ptr<const std::vector<kernel::Message>>& messages = state.held_turn->messages;
    goal_continuation::start_evaluator(
        state, messages ? std::span<const kernel::Message>(*messages) : std::span<const kernel::Message>());
}

// The failed turn is retried as the next round of the same run.
void continue_goal(RuntimeState& state, GoalController& goal) {
    // The round is raised directly, not through goal::begin_round, which would reset the recovery
    // again and lose the kind that begin_attempt has just restored for display.
    goal.round = plus_one(goal.round);
    std::string prompt = goal::continuation_prompt(goal.last_reason.value_or(""), goal.condition);
    // The held turn is continued only once the command has been accepted; until then it must stay
    // in place for the failure path below.
    if (engine::send_command(state, harness::frontend::ContinuationInput{std::move(prompt)})) {
        turn::continue_from_held(state);
        publish_goal_progress(state, goal);
        return;
    }
    // With no way to reach the agent, the goal ends as Failed, the agent is marked not ready, and
    // the held turn ends with ProviderError instead of its own end reason.
    finish_goal(state, goal, GoalOutcome::Failed, std::string(kDispatchFailed));
    state.agent_ready = false;
    goal_continuation::release_held_turn(state, static_cast<std::uint8_t>(kernel::StopReason::ProviderError),
                                         RuntimePhase::Stopped);
}

}  // namespace goal_recovery_steps_detail

std::optional<std::uint64_t> schedule_retry(RuntimeState& state, GoalRecoveryKind kind,
                                            std::optional<std::uint64_t> min_delay_secs) {
    if (!state.goal) return std::nullopt;
    GoalController& goal = *state.goal;
    const RecoverySchedule schedule =
        goal::schedule_recovery(goal, kind, min_delay_secs, state.clock->mono_now(), state.backoff_jitter);
    // Nothing has been started or published at this point, so the caller decides what becomes of
    // the goal.
    if (!schedule.scheduled) return std::nullopt;
    spawn_goal_wakeup(state.goal_feeds.wakeup_sender, state.generation, goal, schedule.delay_secs, *state.clock);
    ++state.goal_timers_started;
    // Kept so that a later generation change can be told from a timer that is still current.
    state.goal_timer_generation = state.generation;
    publish_goal_progress(state, goal);
    log::write(log::Level::info, goal_continuation::kLogTarget,
               kind == GoalRecoveryKind::Evaluator ? "goal evaluator recovery scheduled"
                                                   : "goal provider recovery scheduled",
               {{"generation", state.generation}, {"goal_id", goal.serial}, {"delay_secs", schedule.delay_secs}});
    return schedule.delay_secs;
}

bool failure_recoverable(const RuntimeState& state, std::uint8_t end_code) {
    using kernel::StopReason;
    const std::uint8_t failure = state.provider_error_class;
    // A provider error or rate limit is retried only when the failure was classed as transient,
    // while a timeout is retried for every class except final.
    if (end_code == static_cast<std::uint8_t>(StopReason::ProviderError) ||
        end_code == static_cast<std::uint8_t>(StopReason::RateLimited))
        return failure == kProviderFailureTransient;
    if (end_code == static_cast<std::uint8_t>(StopReason::Timeout)) return failure != kProviderFailureFinal;
    return false;
}

bool start_provider_recovery(RuntimeState& state, HeldTurn failed) {
    namespace d = goal_recovery_steps_detail;
    if (!state.goal) return false;
    // The turn is stored before scheduling, because the wake-up is checked against a held turn and
    // continues from it.
    state.held_turn = std::move(failed);
    // The provider's own retry delay is passed as the minimum delay.
    if (schedule_retry(state, GoalRecoveryKind::Provider, state.provider_retry_after_secs)) return true;
    goal::retain(*state.goal, std::string(d::kProviderBudgetSpent), state.clock->mono_now());
    // The turn is dropped here, not released, because returning false leaves ending it to the
    // caller.
    state.held_turn.reset();
    publish_goal_progress(state, *state.goal);
    return false;
}

void rearm_after_generation_change(RuntimeState& state) {
    const std::optional<std::uint64_t> armed = state.goal_timer_generation;
    if (!armed || *armed == state.generation) return;
    const bool waiting = state.goal && state.goal->active && state.goal->recovery_kind && state.goal->retry_at &&
                         state.held_turn && !state.stop_reason;
    // The wait ended some other way, so the record is forgotten and later calls return at once.
    if (!waiting) {
        state.goal_timer_generation.reset();
        return;
    }
    // The old generation stays recorded while quiesced, so a later call finds the mismatch again
    // and starts the timer then.
    if (state.quiesced) return;
    GoalController& goal = *state.goal;
    const Clock::MonoTime now = state.clock->mono_now();
    std::uint64_t left_secs = 0;
    if (*goal.retry_at > now) {
        // Rounded up so that the new timer does not cut the wait short: 2.3 seconds left gives 3,
        // and a retry time already past gives 0.
        const auto left = std::chrono::ceil<std::chrono::seconds>(*goal.retry_at - now);
        left_secs = static_cast<std::uint64_t>(left.count());
    }
    spawn_goal_wakeup(state.goal_feeds.wakeup_sender, state.generation, goal, left_secs, *state.clock);
    ++state.goal_timers_started;
    state.goal_timer_generation = state.generation;
}

void take_wakeup(RuntimeState& state, const GoalWakeup& wakeup) {
    namespace d = goal_recovery_steps_detail;
    GoalController* goal = state.goal ? &*state.goal : nullptr;
    // Everything below dereferences the goal, its recovery kind and the held turn, so a wake-up
    // lacking any of them must be turned away here.
    if (!wakeup_is_current(goal, wakeup, state.generation, state.held_turn.has_value())) return;
    const Clock::MonoTime now = state.clock->mono_now();
    if (d::recovery_blocked(state)) {
        goal::retain(*goal, std::string(d::kRecoveryBlocked), now);
        d::release_to_person(state, *goal, d::settled_phase(state));
        return;
    }
    // Copied out because begin_attempt resets the goal's own recovery_kind.
    const GoalRecoveryKind kind = *goal->recovery_kind;
    // Caps are tested before the recovery time budget, so a goal that has hit both is paused at
    // its cap, and goal::resume then gives it a fresh allowance.
    if (std::optional<std::string_view> cap = goal::cap_reached(*goal, now)) {
        goal::pause_at_cap(*goal, goal::cap_pause_text(*cap, goal->max_rounds.has_value(), goal->max_rounds.value_or(0)),
                           now);
        d::release_to_person(state, *goal, RuntimePhase::Idle);
        return;
    }
    if (goal::recovery_time_spent(*goal, kind, now)) {
        goal::retain(*goal, std::string(d::kRecoveryTimeSpent), now);
        d::release_to_person(state, *goal, RuntimePhase::Idle);
        return;
    }
    // Counted only after every check has passed, so a blocked or capped wake-up does not use up an
    // attempt.
    d::begin_attempt(state, *goal, kind);
    if (kind == GoalRecoveryKind::Evaluator) {
        d::evaluate_again(state);
    } else {
        d::continue_goal(state, *goal);
    }
}

}  // namespace quorvel::coding::runtime::goal_recovery
