// The goal between its rounds.
#include "coding/runtime/goal_continuation.hpp"

#include <utility>

#include "coding/runtime/goal_evaluation_start.hpp"
#include "coding/runtime/runtime_state.hpp"
#include "coding/runtime/stop_command.hpp"

namespace quorvel::coding::runtime::goal_continuation {

bool take_turn_end(RuntimeState&, std::uint8_t&, std::shared_ptr<const std::vector<kernel::Message>>,
                   const TurnTotals&) {
    return false;
}

void take_verdict(RuntimeState&, GoalVerdict) {}

std::optional<Clock::MonoTime> background_wait_deadline(const RuntimeState&) { return std::nullopt; }

void on_background_deadline(RuntimeState&) {}

void start_evaluator(RuntimeState& state, std::span<const kernel::Message> messages) {
    if (!state.goal) return;
    if (state.goal_evaluator) {
        state.goal_evaluator(state.generation, *state.goal, messages, state.goal_feeds.verdict_sender);
        return;
    }
    EvaluationContext context;
    context.config = &state.config;
    if (state.harness_kit.options && state.harness_kit.options->provider_factory)
        context.provider_factory = &state.harness_kit.options->provider_factory;
    context.app = state.app;
    context.clock = state.clock;
    start_goal_evaluation(state.generation, *state.goal, messages, &context, state.goal_feeds.verdict_sender);
}

void release_held_turn(RuntimeState& state, std::uint8_t end_code, RuntimePhase phase) {
    if (!state.held_turn) return;
    HeldTurn held = std::move(*state.held_turn);
    state.held_turn.reset();
    // A goal kept for the person stays; any other has published its last progress already.
    if (state.goal && state.goal->phase != GoalPhase::PausedAtCap) state.goal.reset();
    turn::end_held(state, std::move(held), end_code, phase, state.turn_record);
}

}  // namespace quorvel::coding::runtime::goal_continuation
