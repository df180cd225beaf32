// Starting, capping and clearing the goal.
#include "coding/runtime/goal_commands.hpp"

#include "coding/runtime/account_usage_query.hpp"

#include <utility>

#include "base/utf8.hpp"

#include "coding/runtime/goal_commands_shared.hpp"
#include "coding/runtime/goal_questions.hpp"
#include "coding/runtime/round_cap_estimate.hpp"
#include "coding/runtime/runtime_state.hpp"
#include "coding/runtime/shared_operations.hpp"

namespace quorvel::coding::runtime {

namespace goal_commands_detail {

constexpr std::string_view kSupersededByGoal = "superseded by /goal";
constexpr std::string_view kCheckpointWriteFailed = "目标检查点写入失败：";

// The first refusal wins, and the state is const here, so a refused request changes nothing.
std::optional<RuntimeError> start_refusal(const RuntimeState& state, const command::StartGoal& request) {
    if (auto refused = goal_loop::follow_up_refusal(state)) return refused;
    if (auto refused = goal_loop::checkpoint_refusal(state)) return refused;
    if (auto refused = goal_loop::runtime_refusal(state, request.generation)) return refused;
    // A longer condition would be saved but never restored: refuse it before anything ends.
    if (auto too_long = goal::check_condition_size(request.condition))
        return RuntimeError::goal_unavailable(std::move(*too_long));
    return std::nullopt;
}

GoalController new_goal(RuntimeState& state, const std::string& condition) {
    // The counter is raised before use, so each goal started here gets a new id and messages meant
    // for an earlier goal can be told apart.
    GoalController goal = goal::new_state(++state.goal_loop_ids, condition, state.config.goal_max_rounds,
                                          state.config.goal_max_duration_secs, state.clock->mono_now());
    // Without a loaded configuration the recovery values set by `goal::new_state` stand.
    if (state.config.settings.config) goal::apply_recovery_settings(goal, state.config.settings.config->goal.recovery);
    return goal;
}

}  // namespace goal_commands_detail

void start_goal(RuntimeState& state, command::StartGoal& request) {
    namespace d = goal_commands_detail;
    // The checkpoint stores the condition as UTF-8, where each stray byte grows to three: the goal
    // holds (and the size check sees) what will be written and read back.
    if (!utf8::is_valid(request.condition)) request.condition = utf8::decode_lossy(request.condition);
    // Refusals are settled while the previous goal is still in place, so a rejected request does
    // not end it.
    if (auto refused = d::start_refusal(state, request)) {
        (void)request.reply.send(std::move(*refused));
        return;
    }
    (void)end_goal_and_loop(state, RuntimePhase::Idle, d::kSupersededByGoal);
    state.goal = d::new_goal(state, request.condition);
    // The checkpoint writer reads the published projection, not `state.goal`, so the new goal has
    // to be published before it is saved.
    publish_goal_progress(state, *state.goal);
    if (auto failed = goal_loop::save_checkpoint(state)) {
        // The goal is moved out and `state.goal` emptied before it is finished, so no live goal
        // remains once the failure is answered. The first round has not been delivered yet at this
        // point.
        GoalController goal = std::move(*std::exchange(state.goal, std::nullopt));
        finish_goal(state, goal, GoalOutcome::Failed, std::string(d::kCheckpointWriteFailed) + failed->text());
        (void)request.reply.send(RuntimeError::goal_unavailable(failed->text()));
        return;
    }
    // Copied now because `deliver_first_round` receives the whole state; the estimate below still
    // names the goal this request started.
    const std::uint64_t goal_id = state.goal->serial;
    (void)request.reply.send(RuntimeAnswer<void>());
    // The success reply is already sent: it means the goal was accepted and saved, not that its
    // first round finished.
    goal_loop::deliver_first_round(state, request.sender, goal_id, request.condition, std::move(request.images));
    if (!state.config.goal_rounds_pinned) {
        // The generation and goal id travel with the estimate. They are the same two values
        // `set_goal_round_cap` tests before it changes a budget.
        round_cap::start(round_cap::EstimateInput{serving_rate_limit_source(state), request.sender, state.generation,
                                                  goal_id, state.config.goal_max_rounds});
    }
}

// A cap for another generation, another goal or an inactive goal is dropped silently: one meant
// for goal 4 does nothing once goal 5 runs.
void set_goal_round_cap(RuntimeState& state, const command::SetGoalRoundCap& request) {
    if (request.generation != state.generation || !state.goal || state.goal->serial != request.goal_id ||
        !state.goal->active)
        return;
    // Zero means no round budget, which `cap_reached` then skips. A budget below the rounds
    // already done is accepted: 5 at round 7 answers the round limit at the next check.
    state.goal->max_rounds = request.rounds == 0 ? std::nullopt : std::optional<std::uint32_t>(request.rounds);
    publish_goal_progress(state, *state.goal);
}

void clear_goal(RuntimeState& state, command::ClearGoal& request) {
    if (request.generation != state.generation) {
        (void)request.reply.send(RuntimeError::unavailable());
        // A request from another generation is answered before anything is touched, so it cannot
        // clear the current goal.
        return;
    }
    goal_loop::forget_turn_extras(state);
    goal_questions::close(state);
    // `state.goal` is emptied before the finish call, so the later steps see no live goal. Without
    // a goal this step is skipped, but the turn is still settled and the checkpoint saved.
    if (std::optional<GoalController> goal = std::exchange(state.goal, std::nullopt))
        finish_goal(state, *goal, GoalOutcome::Cancelled, std::string(goal_loop::kClearedByUser));
    std::optional<RuntimeError> failed = goal_loop::settle_turn(state);
    // Nothing is left to resume: the checkpoint says so even when the turn could not be stopped.
    std::optional<RuntimeError> unsaved = goal_loop::save_checkpoint(state);
    // One reply is sent for both results, and a turn that could not be settled takes precedence
    // over a failed save.
    if (failed) {
        (void)request.reply.send(std::move(*failed));
    } else if (unsaved) {
        (void)request.reply.send(std::move(*unsaved));
    } else {
        (void)request.reply.send(RuntimeAnswer<void>());
    }
}

}  // namespace quorvel::coding::runtime
