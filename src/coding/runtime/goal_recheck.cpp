// Rechecking the goal: the finished work is evaluated again as if its turn had just ended, without
// running the main task.
#include <utility>
#include <variant>

#include "coding/runtime/goal_commands.hpp"
#include "coding/runtime/goal_commands_shared.hpp"
#include "coding/runtime/goal_continuation.hpp"
#include "coding/runtime/held_turn_handle.hpp"
#include "coding/runtime/runtime_state.hpp"

namespace quorvel::coding::runtime {

namespace goal_recheck_detail {

constexpr std::string_view kNothingToRecheck = "没有可重新评估的已完成工作；请先核对并继续主任务。";
constexpr std::string_view kRecheckReason = "仅重新评估已完成的工作";
constexpr std::string_view kNoConversation = "the recheck carries no conversation to evaluate";
constexpr auto kFinishedTurn = static_cast<std::uint8_t>(kernel::StopReason::Stopped);

// Anything under way that an evaluation of the finished work must not overlap.
bool runtime_busy(const RuntimeState& state, const command::RecheckGoal& request) {
    return request.generation != state.generation || request.revision != state.conversation_revision ||
           state.active_turn || state.turn_in_flight || state.held_turn || state.keyed_progress.busy() ||
           state.quiesced || state.pending_intervention || !state.job_watch.empty() || !state.agent_ready;
}

// Its last round finished and it was not cancelled.
bool has_completed_work(bool evaluation_ready, std::optional<GoalOutcome> outcome) {
    return evaluation_ready && outcome != GoalOutcome::Cancelled;
}

using SavedGoal = std::variant<std::optional<GoalController>, RuntimeError>;

// The goal to recheck when none is live: the saved checkpoint's, when it recorded completed work.
// An unreadable checkpoint answers its error (and is not written over from then on).
SavedGoal saved_goal(RuntimeState& state) {
    auto read = goal_checkpoint::read_back(state.goal_checkpoint, *state.clock);
    if (!read) return RuntimeError::goal_unavailable(read.error().to_string());
    if (!*read || !has_completed_work((*read)->evaluation_ready, (*read)->terminal))
        return std::optional<GoalController>();
    GoalController goal = goal::restore_from_checkpoint(state.goal_loop_ids + 1, **read, state.clock->mono_now());
    if (state.config.settings.config) goal::apply_recovery_settings(goal, state.config.settings.config->goal.recovery);
    return std::optional<GoalController>(std::move(goal));
}

// Why an evaluation cannot start for the held recheck turn; none when it can.
std::optional<RuntimeError> evaluation_blocker(const RuntimeState& state) {
    if (!state.parts) return RuntimeError::unavailable();
    if (!state.held_turn->messages) return RuntimeError::goal_unavailable(std::string(kNoConversation));
    return std::nullopt;
}

// The recheck runs as a turn of its own that ended at once and is held for the evaluator.
void hold_recheck_turn(RuntimeState& state, const command::RecheckGoal& request) {
    add_saturating(state.turn_counter, 1);
    state.active_turn = state.turn_counter;
    state.turn_record.reset();
    state.turn_end_code = kNoEndCode;
    state.accounting.totals = TurnTotals{};
    HeldTurn held;
    if (request.held_turn) held.messages = request.held_turn->conversation;
    held.end_reason = kFinishedTurn;
    state.held_turn = std::move(held);
}

}  // namespace goal_recheck_detail

void recheck_goal(RuntimeState& state, command::RecheckGoal& request) {
    namespace d = goal_recheck_detail;
    if (d::runtime_busy(state, request)) {
        (void)request.reply.send(RuntimeError::busy());
        return;
    }
    if (auto refused = goal_loop::checkpoint_refusal(state)) {
        (void)request.reply.send(std::move(*refused));
        return;
    }
    std::optional<GoalController> restored;
    if (!state.goal) {
        d::SavedGoal saved = d::saved_goal(state);
        if (auto* failed = std::get_if<RuntimeError>(&saved)) {
            (void)request.reply.send(std::move(*failed));
            return;
        }
        restored = std::get<std::optional<GoalController>>(std::move(saved));
    }
    const bool live_work =
        state.goal && d::has_completed_work(state.goal->evaluation_ready, goal_outcome_of(state.goal->outcome));
    if (!live_work && !restored) {
        (void)request.reply.send(RuntimeError::goal_unavailable(std::string(d::kNothingToRecheck)));
        return;
    }
    if (state.loop && state.loop->active) {
        (void)request.reply.send(RuntimeError::busy());
        return;
    }
    if (restored) {
        ++state.goal_loop_ids;
        state.goal = std::move(restored);
    }
    GoalController& goal = *state.goal;
    const Clock::MonoTime now = state.clock->mono_now();
    goal::reactivate(goal, std::string(d::kRecheckReason), now);
    // Counted and shown like the evaluation after a finished round, which this stands in for.
    (void)goal::mark_awaiting_evaluation(goal, now);
    goal.reevaluate_only = true;
    d::hold_recheck_turn(state, request);
    publish_phase(state, RuntimePhase::Running);
    publish_goal_progress(state, goal);
    if (auto blocked = d::evaluation_blocker(state)) {
        finish_goal(state, goal, GoalOutcome::Failed, blocked->display());
        goal_continuation::release_held_turn(state, state.held_turn->end_reason, RuntimePhase::Idle);
        (void)request.reply.send(std::move(*blocked));
        return;
    }
    const auto conversation = state.held_turn->messages;
    goal_continuation::start_evaluator(state, *conversation);
    (void)request.reply.send(RuntimeAnswer<void>());
}

}  // namespace quorvel::coding::runtime
