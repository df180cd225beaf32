// Ending the goal and the loop together.
#include "coding/runtime/shared_operations.hpp"

#include <string>
#include <utility>

#include "coding/runtime/runtime_state.hpp"

namespace quorvel::coding::runtime {

bool end_goal_and_loop(RuntimeState& state, RuntimePhase phase, std::string_view reason) {
    const std::string text(reason);
    bool ended = false;
    if (std::shared_ptr<RuntimeGoal> goal = std::exchange(state.goal, nullptr)) {
        emit(state, live::GoalProgressChanged{goal->end_failed(text)});
        ended = true;
    }
    if (std::shared_ptr<RuntimeLoop> loop = std::exchange(state.loop, nullptr)) {
        emit(state, loop->end(text));
        ended = true;
    }
    if (state.loop_active) state.loop_active->store(false);
    if (std::optional<HeldTurn> held = std::exchange(state.held_turn, std::nullopt)) {
        live::TurnEnded released;
        released.turn = state.active_turn.value_or(0);
        released.code = static_cast<std::uint8_t>(kernel::StopReason::Cancelled);
        released.totals = held->totals;
        emit(state, std::move(released));
    }
    state.active_turn.reset();
    state.turn_end_code = kNoTurnEndCode;
    publish_phase(state, phase);
    return ended;
}

}  // namespace quorvel::coding::runtime
