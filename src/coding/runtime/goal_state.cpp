// The goal's state changes and its snapshot.
#include "coding/runtime/goal_state.hpp"

#include <algorithm>
#include <chrono>
#include <limits>

namespace quorvel::coding::runtime {

namespace {

// Holds the rules by which a goal changes state, and converts it to and from the progress snapshot
// that is shown and saved. The changes go through a few shared steps: reset_recovery closes a
// pending wait before a round, pause, end or reactivation, and reactivate undoes a pause or an
// end. Time is passed in as now, so the functions read no clock. Elapsed time is split between
// started_at and a carry in whole seconds, which lets restore_from_checkpoint continue the count
// of an earlier run.
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// Tests the room left before adding, so the sum stops at the maximum instead of wrapping.
std::uint64_t goal_sum(std::uint64_t a, std::uint64_t b) { return b > kU64Max - a ? kU64Max : a + b; }

// Whole seconds from `from` to `to`, truncated; 0 when `to` is not later.
std::uint64_t whole_secs_between(Clock::MonoTime from, Clock::MonoTime to) {
    if (to <= from) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(to - from).count());
}

// Seconds from `now` until `at`, a fraction counting as a full second; 0 once `at` has passed.
std::uint64_t secs_until_rounded_up(Clock::MonoTime now, Clock::MonoTime at) {
    if (at <= now) return 0;
    const auto left = at - now;
    const auto whole = std::chrono::duration_cast<std::chrono::seconds>(left);
    const auto secs = static_cast<std::uint64_t>(whole.count());
    // A part second counts in full: 2.3 seconds left gives 3, so a wait still running is not shown
    // as 0.
    return left > whole ? secs + 1 : secs;
}

// `now` plus `secs`, held at the clock's end rather than wrapping.
Clock::MonoTime instant_after(Clock::MonoTime now, std::uint64_t secs) {
    const auto room = std::chrono::duration_cast<std::chrono::seconds>(Clock::MonoTime::max() - now).count();
    // Past this test secs is below room, so the signed conversion and the addition below cannot
    // overflow.
    if (secs >= static_cast<std::uint64_t>(room)) return Clock::MonoTime::max();
    return now + std::chrono::seconds(static_cast<std::int64_t>(secs));
}

}  // namespace

std::string_view goal_phase_name(GoalPhase phase) {
    switch (phase) {
        case GoalPhase::Pursuing: return "Pursuing";
        case GoalPhase::Paused: return "Paused";
        case GoalPhase::PausedAtCap: return "PausedAtCap";
        case GoalPhase::Satisfied: return "Satisfied";
        case GoalPhase::Ended: return "Ended";
    }
    // Reached only by a value outside the enumerators, which a cast can produce.
    return "Pursuing";
}

std::string_view goal_outcome_name(GoalOutcome outcome) {
    switch (outcome) {
        case GoalOutcome::Met: return "Met";
        case GoalOutcome::Stopped: return "Stopped";
        case GoalOutcome::Failed: return "Failed";
        case GoalOutcome::Cancelled: return "Cancelled";
    }
    return "Failed";
}

std::string_view goal_recovery_kind_name(GoalRecoveryKind kind) {
    return kind == GoalRecoveryKind::Evaluator ? "evaluator" : "provider";
}

std::optional<GoalOutcome> goal_outcome_of(std::uint8_t code) {
    // Relies on Cancelled having the highest value among the outcomes; a new outcome placed after
    // it would be read as none.
    if (code > static_cast<std::uint8_t>(GoalOutcome::Cancelled)) return std::nullopt;
    return static_cast<GoalOutcome>(code);
}

namespace goal {

std::optional<std::string> check_condition_size(std::string_view condition) {
    // The limit is inclusive and counts bytes, not characters.
    if (condition.size() <= kMaxGoalConditionBytes) return std::nullopt;
    return "goal condition exceeds " + std::to_string(kMaxGoalConditionBytes) + " bytes";
}

GoalController new_state(std::uint64_t serial, std::string condition, std::uint32_t max_rounds,
                         std::uint64_t time_limit_secs, Clock::MonoTime now) {
    GoalController goal;
    goal.serial = serial;
    goal.condition = std::move(condition);
    // Zero means no limit, for rounds here and for time below; max_rounds and deadline then stay
    // empty.
    if (max_rounds != 0) goal.max_rounds = max_rounds;
    goal.started_at = now;
    goal.time_limit_secs = time_limit_secs;
    if (time_limit_secs != 0) goal.deadline = instant_after(now, time_limit_secs);
    // A child token lets reset_recovery cancel one wait while the goal itself goes on.
    goal.recovery_token = goal.goal_token.child();
    return goal;
}

GoalProgress progress_snapshot(const GoalController& goal, Clock::MonoTime now) {
    GoalProgress progress;
    progress.active = goal.active;
    progress.phase = goal.phase;
    progress.round = goal.round;
    progress.max_rounds = goal.max_rounds;
    progress.evaluation_ready = goal.evaluation_ready;
    progress.condition = goal.condition;
    progress.last_reason = goal.last_reason;

    // A goal that stopped without recording why counts as failed.
    progress.terminal = goal_outcome_of(goal.outcome);
    // Paused is left out because pause clears the outcome on purpose: such a goal can be resumed
    // and has not ended.
    if (!progress.terminal && !goal.active && goal.phase != GoalPhase::Paused) progress.terminal = GoalOutcome::Failed;

    progress.elapsed_secs = goal_sum(whole_secs_between(goal.started_at, now), goal.elapsed_carry_secs);

    if (goal.recovery_kind) {
        GoalRecoveryProgress recovery;
        recovery.kind = *goal.recovery_kind;
        recovery.attempt = goal.recovery_attempt;
        recovery.max_attempts = goal.recovery_max_attempts;
        recovery.retry_in_secs = goal.retry_at ? secs_until_rounded_up(now, *goal.retry_at) : 0;
        progress.recovery = recovery;
    }

    GoalRunReport& report = progress.report;
    report.usage = goal.usage;
    report.tool_calls = goal.tool_calls;
    report.time_limit_secs = goal.time_limit_secs;
    report.provider_recoveries = goal.provider_recoveries;
    report.evaluator_attempts = goal.evaluator_attempts;
    report.tokens = goal.tokens;
    report.waiting_secs = goal.waiting_secs;
    // A wait still running is added to the report only. The goal's own total changes when
    // reset_recovery closes the wait, so repeated snapshots do not count it twice.
    if (goal.waiting_since) report.waiting_secs = goal_sum(report.waiting_secs, whole_secs_between(*goal.waiting_since, now));
    // Stays empty without a deadline, and restore_from_checkpoint then works the remainder out
    // from the limit.
    if (goal.deadline) report.remaining_time_secs = secs_until_rounded_up(now, *goal.deadline);
    return progress;
}

void reset_recovery(GoalController& goal, Clock::MonoTime now) {
    // The wait is added up before its start is cleared, otherwise its time would be lost from the
    // report.
    if (goal.waiting_since) {
        goal.waiting_secs = goal_sum(goal.waiting_secs, whole_secs_between(*goal.waiting_since, now));
        goal.waiting_since.reset();
    }
    goal.expand_evidence_next = false;
    goal.waiting_for_background = false;
    // The old token is cancelled before it is replaced, since nothing here could reach it
    // afterwards.
    goal.recovery_token.cancel();
    goal.recovery_token = goal.goal_token.child();
    // Gives each recovery wait its own number, which sets it apart from earlier ones.
    ++goal.recovery_generation;
    // The attempt numbers, the delay and the episodes are left alone; callers that want a new
    // series clear the episodes themselves.
    goal.recovery_kind.reset();
    goal.retry_at.reset();
}

void begin_round(GoalController& goal, Clock::MonoTime now) {
    if (goal.round != std::numeric_limits<std::uint32_t>::max()) ++goal.round;
    reset_recovery(goal, now);
    // The new round has produced nothing to evaluate until mark_awaiting_evaluation sets this
    // again.
    goal.evaluation_ready = false;
    goal.reevaluate_only = false;
}

// Leaves evaluation_ready as it was, so an ended goal whose last round finished can still be
// rechecked unless it was cancelled.
void end_goal(GoalController& goal, GoalOutcome outcome, std::string reason, Clock::MonoTime now) {
    reset_recovery(goal, now);
    goal.active = false;
    goal.phase = GoalPhase::Ended;
    goal.outcome = static_cast<std::uint8_t>(outcome);
    goal.last_reason = std::move(reason);
}

void pause_at_cap(GoalController& goal, std::string reason, Clock::MonoTime now) {
    reset_recovery(goal, now);
    goal.active = false;
    // resume looks for this phase to decide whether the goal gets a fresh allowance. Unlike pause,
    // the goal token is not cancelled here.
    goal.phase = GoalPhase::PausedAtCap;
    goal.outcome = static_cast<std::uint8_t>(GoalOutcome::Stopped);
    goal.last_reason = std::move(reason);
    goal.recovery_context_pending = false;
}

void pause(GoalController& goal, std::string reason, Clock::MonoTime now) {
    reset_recovery(goal, now);
    // Cancels the whole goal, not just its wait; reactivate has to supply a new token before work
    // can go on.
    goal.goal_token.cancel();
    goal.active = false;
    goal.phase = GoalPhase::Paused;
    goal.outcome = kNoGoalOutcome;
    goal.last_reason = std::move(reason);
}

void reactivate(GoalController& goal, std::optional<std::string> reason, Clock::MonoTime now) {
    reset_recovery(goal, now);
    // A cancelled token cannot be used again, and the child that reset_recovery has just made
    // belongs to it, so both are replaced.
    if (goal.goal_token.is_cancelled()) {
        goal.goal_token = async::CancelToken();
        goal.recovery_token = goal.goal_token.child();
    }
    // Whole seconds move into the carry, so the elapsed time neither drops nor drifts.
    const auto whole = std::chrono::floor<std::chrono::seconds>(now - goal.started_at);
    // With 12.7 seconds since the start, 12 go into the carry and started_at moves on by 12,
    // leaving 0.7 to count later. The deadline is not moved.
    if (whole.count() > 0) {
        goal.elapsed_carry_secs = goal_sum(goal.elapsed_carry_secs, static_cast<std::uint64_t>(whole.count()));
        goal.started_at += whole;
    }
    goal.active = true;
    goal.phase = GoalPhase::Pursuing;
    goal.outcome = kNoGoalOutcome;
    goal.last_reason = std::move(reason);
    goal.waiting_for_background = false;
    goal.reevaluate_only = false;
    goal.retained = false;
}

void resume(GoalController& goal, Clock::MonoTime now) {
    // Read before reactivate, which sets the phase to Pursuing.
    const bool at_cap = goal.phase == GoalPhase::PausedAtCap;
    reactivate(goal, std::nullopt, now);
    goal.recovery_context_pending = false;
    goal.rounds_without_new_evidence = 0;
    // A goal paused for another reason keeps its round count, recovery episodes and deadline.
    if (!at_cap) return;
    // Resuming at a cap starts a full new allowance; with the old round count or deadline the goal
    // would meet the same cap again. The deadline is built from the whole time limit, not from
    // what was left.
    goal.round = 0;
    goal.provider_episode = {};
    goal.evaluator_episode = {};
    goal.deadline.reset();
    if (goal.time_limit_secs != 0) goal.deadline = instant_after(now, goal.time_limit_secs);
}

void add_usage(GoalController& goal, std::uint32_t input, std::uint32_t output, std::uint32_t cached) {
    // Cached tokens are not added to the total; they appear only in the detailed usage.
    goal.tokens = goal_sum(goal_sum(goal.tokens, input), output);
    // A goal without detailed usage stays without it, so a partial count is not presented as
    // complete.
    if (!goal.usage) return;
    goal.usage->input = goal_sum(goal.usage->input, input);
    goal.usage->output = goal_sum(goal.usage->output, output);
    goal.usage->cached = goal_sum(goal.usage->cached, cached);
}

std::uint32_t mark_awaiting_evaluation(GoalController& goal, Clock::MonoTime now) {
    goal.evaluation_ready = true;
    // Counts every evaluation of the goal, the first as well as retries.
    if (goal.evaluator_attempts != std::numeric_limits<std::uint32_t>::max()) ++goal.evaluator_attempts;
    reset_recovery(goal, now);
    goal.provider_episode = {};
    goal.evaluator_episode = {};
    const std::uint32_t limit = goal.recovery_settings.evaluator_max_attempts;
    // Set after reset_recovery, which would clear it. Attempt 0 marks the first evaluation, before
    // any retry.
    goal.recovery_kind = GoalRecoveryKind::Evaluator;
    goal.recovery_attempt = 0;
    // The stored maximum is held at 10 while the configured limit is returned unchanged: a setting
    // of 25 stores 10 and returns 25.
    goal.recovery_max_attempts = std::min<std::uint32_t>(limit, 10);
    return limit;
}

void apply_recovery_settings(GoalController& goal, const GoalRecoverySettings& settings) {
    // Read when the next evaluation is marked, so a maximum already stored for the current one
    // does not change.
    goal.recovery_settings = settings;
}

GoalController restore_from_checkpoint(std::uint64_t serial, const GoalProgress& progress, Clock::MonoTime now) {
    const GoalRunReport& report = progress.report;
    // Uses the saved remainder when there is one, else the limit less the elapsed time: 600 with
    // 450 elapsed gives 150, and an overrun gives 0 instead of wrapping.
    const std::uint64_t remaining = report.remaining_time_secs.value_or(
        report.time_limit_secs > progress.elapsed_secs ? report.time_limit_secs - progress.elapsed_secs : 0);

    // The remainder is passed as the time limit so that the deadline covers only the time left;
    // the full limit is put back below for reports and for a later resume at the cap.
    GoalController goal = new_state(serial, progress.condition, progress.max_rounds.value_or(0), remaining, now);
    // started_at is now, so the carry alone holds the time of the earlier run.
    goal.elapsed_carry_secs = progress.elapsed_secs;
    goal.usage = report.usage;
    goal.tool_calls = report.tool_calls;
    goal.waiting_secs = report.waiting_secs;
    goal.time_limit_secs = report.time_limit_secs;
    goal.provider_recoveries = report.provider_recoveries;
    goal.evaluator_attempts = report.evaluator_attempts;
    goal.tokens = report.tokens;
    goal.round = progress.round;
    goal.evaluation_ready = progress.evaluation_ready;

    // A remainder of 0 also occurs without any time limit, so both are tested. Pausing at the cap
    // lets resume grant a new time window.
    if (report.time_limit_secs != 0 && remaining == 0) {
        pause_at_cap(goal, std::string(kRestoredAtTimeCapReason), now);
    } else {
        // A restored goal does not run by itself; it waits, with its token cancelled, until it is
        // reactivated.
        pause(goal, std::string(kRestoredPausedReason), now);
    }
    return goal;
}

}  // namespace goal

}  // namespace quorvel::coding::runtime
