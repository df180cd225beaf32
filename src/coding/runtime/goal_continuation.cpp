// The goal between its rounds: its share of a turn's end, the evaluator's start, the wait for
// background jobs and the release of the turn it held.
#include "coding/runtime/goal_continuation.hpp"

#include <utility>

#include "coding/runtime/goal_assistant_log.hpp"
#include "coding/runtime/goal_caps.hpp"
#include "coding/runtime/goal_evaluation_start.hpp"
#include "coding/runtime/goal_questions.hpp"
#include "coding/runtime/goal_recovery_steps.hpp"
#include "coding/runtime/live_state.hpp"
#include "coding/runtime/question_tools.hpp"
#include "coding/runtime/runtime_state.hpp"
#include "coding/runtime/stop_command.hpp"
#include "coding/runtime/turn_end_code.hpp"
#include "kernel/stop_reason.hpp"

namespace quorvel::coding::runtime::goal_continuation {

namespace goal_continuation_detail {

using kernel::StopReason;

// Decides what a goal does when a turn ends and while that turn is held. take_turn_end returns
// false to let the turn end, or true once the turn is kept for an evaluation or a recovery. A held
// turn later leaves through a verdict, a background deadline or a release. The generation of the
// running evaluation is remembered in the state, so an evaluation overtaken by a generation change
// can be started again.
constexpr std::string_view kAwaitingAnswerReason =
    "等待用户回答待答问题；本轮没有独立工具工作，自动续跑已暂停。用 /goal questions 查看并回复。";

// The turn ran to its own end (or out of rounds): its work is ready to be judged.
bool ended_normally(std::uint8_t code) {
    return code == end_code_of(StopReason::Stopped) || code == end_code_of(StopReason::MaxRounds) ||
           code == end_code_of(StopReason::MaxContinuations);
}

// Some message from the last user message on calls a tool other than the question tools.
bool latest_segment_acted(const std::vector<kernel::Message>& messages) {
    std::size_t from = 0;
    // The test runs before the decrement, so index 0 is visited and an empty list is skipped. For
    // roles User, Assistant, User, Assistant the scan stops at index 2 and messages 2 and 3 are
    // checked; with no user message the whole list is.
    for (std::size_t i = messages.size(); i-- > 0;) {
        if (messages[i].role == kernel::Role::User) {
            from = i;
            break;
        }
    }
    for (std::size_t i = from; i < messages.size(); ++i)
        if (has_acting_tool_call(messages[i].tool_calls)) return true;
    return false;
}

bool goal_question_open(const RuntimeState& state) {
    return !goal_questions::pending_entries(state.goal_questions).empty();
}

}  // namespace goal_continuation_detail

bool take_turn_end(RuntimeState& state, std::uint8_t& end_code,
                   std::shared_ptr<const std::vector<kernel::Message>> conversation, const TurnTotals& totals) {
    namespace d = goal_continuation_detail;
    if (!state.goal || !state.goal->active) return false;
    // A missing conversation becomes an empty one, so the dereferences below are valid.
    if (!conversation) conversation = std::make_shared<const std::vector<kernel::Message>>();
    GoalController& goal = *state.goal;
    const Clock::MonoTime now = state.clock->mono_now();
    // Stored before the branches, so a goal that is retained, capped or ended here also carries
    // the evidence of this turn.
    goal::store_report(goal.latest_report, goal::evidence_report(*conversation, goal.last_reason));
    // Measured now but acted on after the question check: a round that only asked something is
    // retained for the answer even if a cap is reached as well.
    const std::optional<std::string_view> limit = goal::cap_reached(goal, now);
    const bool normal_end = d::ended_normally(end_code);

    // A round that only asked the person something waits for the answer, not for another round.
    if (normal_end && d::goal_question_open(state) && !d::latest_segment_acted(*conversation)) {
        goal::retain(goal, std::string(d::kAwaitingAnswerReason), now);
        publish_goal_progress(state, goal);
        return false;
    }
    // A reached cap wins over the turn's own end code, so a turn that failed is also paused at the
    // cap and no recovery starts.
    if (limit) {
        std::string text = goal::cap_pause_text(goal, *limit);
        goal::pause_at_cap(goal, text, now);
        publish_goal_progress(state, goal);
        emit(state, live::Notice{"goal " + text});
        end_code = end_code_of(*limit == kRoundLimitLabel ? d::StopReason::MaxRounds : d::StopReason::Timeout);
        return false;
    }
    if (normal_end) {
        (void)goal::mark_awaiting_evaluation(goal, now);
        publish_goal_progress(state, goal);
        // Held first: an evaluator that answers at once finds the turn it judges.
        state.held_turn = HeldTurn{conversation, end_code, totals};
        // The local shared pointer still owns the messages, so the view passed here stays valid
        // even if the held turn is released during the call.
        start_evaluator(state, *conversation);
        return true;
    }
    // Only abnormal ends get this far. The conversation is moved into the recovery's held turn and
    // must not be used after this call.
    if (goal_recovery::failure_recoverable(state, end_code)) {
        if (goal_recovery::start_provider_recovery(state, HeldTurn{std::move(conversation), end_code, totals}))
            return true;
        end_code = end_code_of(d::StopReason::ProviderError);
        return false;
    }
    // The goal leaves the state before it is finished, so a later turn end finds no goal to
    // continue.
    GoalController ended = std::move(*std::exchange(state.goal, std::nullopt));
    finish_goal(state, ended, GoalOutcome::Failed,
                "ended: " + std::string(kernel::stop_reason_name(static_cast<d::StopReason>(end_code))));
    return false;
}

std::optional<Clock::MonoTime> background_wait_deadline(const RuntimeState& state) {
    // A turn in flight disarms the wait, because the held turn is then no longer what the goal is
    // waiting on.
    if (!state.goal || !state.goal->active || !state.goal->waiting_for_background || !state.held_turn ||
        state.turn_in_flight)
        return std::nullopt;
    if (!goal::requested_jobs_running(state.job_watch.awaited())) return std::nullopt;
    const Clock::MonoTime now = state.clock->mono_now();
    // A cap that is already reached makes the wait due at once instead of at the goal's deadline.
    if (goal::cap_reached(*state.goal, now)) return now;
    return state.goal->deadline;
}

void on_background_deadline(RuntimeState& state) {
    const Clock::MonoTime now = state.clock->mono_now();
    if (state.goal) {
        // The cap is looked up again with a fresh time, as the pause text needs its label. The
        // held turn ends below whether or not a cap is found.
        if (const std::optional<std::string_view> limit = goal::cap_reached(*state.goal, now)) {
            goal::pause_at_cap(*state.goal, goal::cap_pause_text(*state.goal, *limit), now);
            publish_goal_progress(state, *state.goal);
        }
    }
    // The jobs no longer report into the conversation.
    reset_live_state(state, state.generation);
    turn::end_held_turn(state, end_code_of(kernel::StopReason::MaxRounds), RuntimePhase::Idle);
}

void start_evaluator(RuntimeState& state, std::span<const kernel::Message> messages) {
    if (!state.goal) return;
    // Recorded before the evaluator is called, so a verdict taken during the call can clear the
    // marker without it being set again afterwards.
    state.goal_evaluation_generation = state.generation;
    // An evaluator installed in the state replaces the built-in one; both get the same verdict
    // sender.
    if (state.goal_evaluator) {
        state.goal_evaluator(state.generation, *state.goal, messages, state.goal_feeds.verdict_sender);
        return;
    }
    // The context is a local object passed by pointer, so that pointer is valid only until this
    // function returns.
    EvaluationContext context;
    context.config = &state.config;
    if (state.harness_kit.options && state.harness_kit.options->provider_factory)
        context.provider_factory = &state.harness_kit.options->provider_factory;
    context.app = state.app;
    context.clock = state.clock;
    start_goal_evaluation(state.generation, *state.goal, messages, &context, state.goal_feeds.verdict_sender);
}

void reevaluate_after_generation_change(RuntimeState& state) {
    const std::optional<std::uint64_t> started = state.goal_evaluation_generation;
    if (!started || *started == state.generation) return;
    const bool awaited = state.goal && state.goal->active && state.goal->evaluation_ready && state.held_turn &&
                         !state.turn_in_flight && !state.stop_reason;
    // Nobody needs the old evaluation any more; clearing the marker makes later calls stop at the
    // first check.
    if (!awaited) {
        state.goal_evaluation_generation.reset();
        return;
    }
    // The marker is kept while quiesced, so a later call can still start the evaluation again.
    if (state.quiesced) return;
    // Copying the pointer keeps the messages alive during the call even if the held turn is
    // replaced.
    const auto messages = state.held_turn->messages;
    start_evaluator(state, messages ? std::span<const kernel::Message>(*messages) : std::span<const kernel::Message>());
}

void release_held_turn(RuntimeState& state, std::uint8_t end_code, RuntimePhase phase) {
    // The goal may be destroyed here, so callers must finish changing and publishing it first and
    // must not use a reference to it afterwards.
    if (!state.held_turn) return;
    // A goal kept for the person stays; any other has published its last progress already.
    if (state.goal && state.goal->phase != GoalPhase::PausedAtCap) state.goal.reset();
    turn::end_held_turn(state, end_code, phase);
}

}  // namespace quorvel::coding::runtime::goal_continuation
