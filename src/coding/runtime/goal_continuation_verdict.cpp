// The evaluator's verdict on a goal's held turn: the goal is met, goes on with another round, waits
// for a background job, is kept for the person, retried or ended.
#include "coding/runtime/goal_continuation.hpp"

#include <limits>
#include <string>
#include <utility>

#include "coding/runtime/goal_assistant_log.hpp"
#include "coding/runtime/goal_backoff.hpp"
#include "coding/runtime/goal_caps.hpp"
#include "coding/runtime/goal_continuation_prompt.hpp"
#include "coding/runtime/goal_evidence_rule.hpp"
#include "coding/runtime/goal_recovery_steps.hpp"
#include "coding/runtime/runtime_state.hpp"
#include "coding/runtime/stop_command.hpp"
#include "coding/runtime/turn_end_code.hpp"
#include "kernel/stop_reason.hpp"

namespace quorvel::coding::runtime::goal_continuation {

namespace goal_verdict_detail {

using kernel::StopReason;

// Turns an evaluator's verdict into the goal's next step. take_verdict drops a verdict that is no
// longer current, clears the evaluation marker, records the verdict and picks a helper by its tag.
// The outcome is a released turn, a next round, or a turn still held for a retry or a background
// job. The helpers use state.goal without checking it, relying on the test made at the start.
constexpr std::string_view kBoundedEvidenceInsufficient = "bounded logged evidence remains insufficient; goal retained: ";
constexpr std::string_view kEvaluationBudgetSpent = "evaluation recovery budget exhausted; goal retained: ";
constexpr std::string_view kEvaluatorFailed = "evaluator failed: ";
constexpr std::string_view kEvaluatorFailedNotice = "goal evaluator failed: ";
constexpr std::string_view kWaitingForBackground = "waiting for explicitly requested background completion";
constexpr std::string_view kDispatchFailed = "continuation dispatch failed";
constexpr std::string_view kDispatchFailedNotice = "goal stopped: continuation dispatch failed";
// Rounds in a row without new tool evidence that stop an unmet goal.
constexpr std::uint32_t kRoundsWithoutEvidenceLimit = 3;

std::string reevaluation_unmet_reason(std::string_view verdict) {
    return "仅重评估：目标尚未达成。" + std::string(verdict) + "。核对后发送消息继续主任务。";
}

std::string no_evidence_reason(std::uint32_t rounds) {
    return "stopped: no new tool evidence for " + std::to_string(rounds) +
           " consecutive rounds and the goal is still unmet. Check the blocker and provide a concrete next step.";
}

// Anything else belongs to an evaluation that no longer counts.
bool is_current(const RuntimeState& state, const GoalVerdict& verdict) {
    // The generation rules out an earlier runtime generation, the serial a replaced goal, and the
    // epoch an older evaluation of the same goal. A verdict from generation 4 is dropped once the
    // state is at 5. The last two tests cover a goal paused or a turn settled in the meantime.
    return verdict.generation == state.generation && state.goal && state.goal->serial == verdict.goal_id &&
           state.goal->recovery_generation == verdict.goal_epoch && state.goal->active && state.held_turn;
}

const std::vector<kernel::Message>& held_messages(const RuntimeState& state) {
    // The static empty list lets the function return a reference even when the held turn has no
    // messages. Otherwise the reference lives only as long as the held turn, which must exist.
    static const std::vector<kernel::Message> kNone;
    return state.held_turn->messages ? *state.held_turn->messages : kNone;
}

// The goal stays for the person's next message; the held turn ends as finished.
void retain_and_release(RuntimeState& state, std::string reason) {
    goal::retain(*state.goal, std::move(reason), state.clock->mono_now());
    publish_goal_progress(state, *state.goal);
    release_held_turn(state, end_code_of(StopReason::Stopped));
}

void satisfy(RuntimeState& state, std::string reason) {
    GoalController& goal = *state.goal;
    // Cancelled while the goal still exists: the release below removes it, since Satisfied is not
    // the phase that is kept.
    goal.goal_token.cancel();
    goal::end_goal(goal, GoalOutcome::Met, std::move(reason), state.clock->mono_now());
    // Set after end_goal, so the progress published next shows Satisfied whatever phase that call
    // leaves.
    goal.phase = GoalPhase::Satisfied;
    publish_goal_progress(state, goal);
    release_held_turn(state, end_code_of(StopReason::Stopped));
}

void retry_evaluation(RuntimeState& state, const GoalVerdict& verdict) {
    // A least delay is passed on for the ErrorRetryAfter tag alone; for the other tags it stays
    // empty.
    std::optional<std::uint64_t> least_delay;
    if (verdict.tag == GoalVerdictTag::ErrorRetryAfter) least_delay = verdict.retry_after_secs;
    // When a retry is scheduled the turn stays held for it. Otherwise the goal is retained for the
    // person rather than failed.
    if (goal_recovery::schedule_retry(state, GoalRecoveryKind::Evaluator, least_delay)) return;
    retain_and_release(state, std::string(kEvaluationBudgetSpent) + verdict.text);
}

// This verdict is final: unlike a spent retry budget, it ends the goal as Failed and the held turn
// with ProviderError.
void fail_evaluation(RuntimeState& state, const GoalVerdict& verdict) {
    finish_goal(state, *state.goal, GoalOutcome::Failed, std::string(kEvaluatorFailed) + verdict.text);
    emit(state, live::Notice{std::string(kEvaluatorFailedNotice) + verdict.text});
    release_held_turn(state, end_code_of(StopReason::ProviderError));
}

// The goal stops unmet, told in the transcript; the held turn ends as finished.
void stop_unmet(RuntimeState& state, std::string reason) {
    // The reason is copied here because the notice below needs it again.
    finish_goal(state, *state.goal, GoalOutcome::Stopped, reason);
    emit(state, live::Notice{"goal " + reason});
    release_held_turn(state, end_code_of(StopReason::Stopped));
}

void start_next_round(RuntimeState& state, const GoalVerdict& verdict) {
    GoalController& goal = *state.goal;
    std::string prompt = goal::continuation_prompt(verdict.text, goal.condition);
    // The round is begun and published before the prompt is sent. If the send fails,
    // fail_continuation_dispatch ends the goal, so the new round is not left open.
    goal::begin_round(goal, state.clock->mono_now());
    publish_goal_progress(state, goal);
    if (engine::send_command(state, harness::frontend::ContinuationInput{std::move(prompt)})) {
        // The continuation is the next turn of the same run.
        turn::continue_from_held(state);
        return;
    }
    fail_continuation_dispatch(state);
}

void continue_unmet(RuntimeState& state, const GoalVerdict& verdict) {
    GoalController& goal = *state.goal;
    // Tested first, so a recheck neither waits for jobs nor touches the evidence count, and it
    // does not start another round.
    if (goal.reevaluate_only) {
        retain_and_release(state, reevaluation_unmet_reason(verdict.text));
        return;
    }
    // Tested before the evidence is counted, so waiting for a job does not count as a round
    // without progress.
    if (goal::requested_jobs_running(state.job_watch.awaited())) {
        // The job's completion notice starts the next round; the goal's deadline bounds the wait.
        goal.last_reason = std::string(kWaitingForBackground);
        // Together with the turn that stays held, this flag arms background_wait_deadline.
        goal.waiting_for_background = true;
        // A generation change ends this generation's job watch: the turn is then evaluated again.
        state.goal_evaluation_generation = state.generation;
        publish_goal_progress(state, goal);
        return;
    }
    const std::vector<kernel::Message>& messages = held_messages(state);
    const bool new_evidence = goal::has_new_tool_evidence(messages);
    // Must come before the report, which is built from this reason.
    goal.last_reason = verdict.text;
    goal::store_report(goal.latest_report, goal::evidence_report(messages, goal.last_reason));
    std::uint32_t& barren = goal.rounds_without_new_evidence;
    // Three rounds in a row without new evidence take the count from 0 to 1, 2 and 3, and the
    // third stops the goal. New evidence at a count of 2 sets it back to 0.
    if (new_evidence) {
        barren = 0;
    } else if (barren != std::numeric_limits<std::uint32_t>::max()) {
        // The count stays at its maximum instead of wrapping to 0, which would hide the missing
        // evidence.
        ++barren;
    }
    if (barren >= kRoundsWithoutEvidenceLimit) {
        stop_unmet(state, no_evidence_reason(barren));
        return;
    }
    start_next_round(state, verdict);
}

}  // namespace goal_verdict_detail

void fail_continuation_dispatch(RuntimeState& state) {
    namespace d = goal_verdict_detail;
    state.agent_ready = false;
    // Unlike the verdict helpers, this function can be called without a goal, hence the test.
    if (state.goal) finish_goal(state, *state.goal, GoalOutcome::Failed, std::string(d::kDispatchFailed));
    emit(state, live::Notice{std::string(d::kDispatchFailedNotice)});
    release_held_turn(state, end_code_of(d::StopReason::ProviderError), RuntimePhase::Stopped);
}

void take_verdict(RuntimeState& state, GoalVerdict verdict) {
    namespace d = goal_verdict_detail;
    // A stale verdict changes nothing, not even the evaluation marker, which may belong to a newer
    // evaluation.
    if (!d::is_current(state, verdict)) return;
    // This evaluation is over, so a generation change must not repeat it. The background wait sets
    // the marker again for its own use.
    state.goal_evaluation_generation.reset();
    // Recorded before the switch, because the branches may remove the goal.
    goal::record_verdict(*state.goal, verdict);
    switch (verdict.tag) {
        case GoalVerdictTag::Met: d::satisfy(state, std::move(verdict.text)); return;
        case GoalVerdictTag::NotMet: d::continue_unmet(state, verdict); return;
        case GoalVerdictTag::Insufficient:
            // With bounded evidence another try is not made and the goal is retained at once; zero
            // leads to the retry below.
            if (verdict.bounded_evidence != 0) {
                d::retain_and_release(state, std::string(d::kBoundedEvidenceInsufficient) + verdict.text);
                return;
            }
            // More evidence may still decide it: asked again like a retryable error.
            d::retry_evaluation(state, verdict);
            return;
        case GoalVerdictTag::Error:
        case GoalVerdictTag::ErrorRetryAfter: d::retry_evaluation(state, verdict); return;
        case GoalVerdictTag::Failed: d::fail_evaluation(state, verdict); return;
    }
}

}  // namespace quorvel::coding::runtime::goal_continuation
