// Pausing the goal at the person's request.
#include <utility>

#include "coding/runtime/goal_commands.hpp"
#include "coding/runtime/goal_commands_shared.hpp"
#include "coding/runtime/runtime_state.hpp"
#include "coding/runtime/stop_command.hpp"

namespace quorvel::coding::runtime {

namespace goal_pause_detail {

// Pausing marks the goal paused and publishes that, then settles the turn, and saves the
// checkpoint before answering success. Settling has three cases: a held turn is taken out of the
// state, a running turn is interrupted, and with no turn the pending cancellation flag is cleared.
// If the interrupt fails, the goal ends as failed and the runtime stops.
constexpr std::string_view kPausedByUser = "paused by user; continue the conversation to resume";
constexpr std::string_view kPauseFailed = "pause failed: cancel delivery failed";

// Every open request is answered empty; no withdrawal event is published for them.
void answer_open_requests_empty(RuntimeState& state) {
    // Send results are ignored and the whole collection is cleared afterwards, so a request whose
    // answer could not be sent does not stay open.
    for (const auto& [number, kind] : state.open_requests)
        (void)engine::send_command(state, harness::frontend::Answer{config::JsonValue(), number});
    state.open_requests.clear();
}

// True when the turn is settled; false when a running turn could not be stopped.
bool settle_paused_turn(RuntimeState& state) {
    if (state.held_turn) {
        std::optional<HeldTurn> held = std::exchange(state.held_turn, std::nullopt);
        // The held turn has already left the state here; with a turn in flight it is dropped
        // without a release.
        if (!state.turn_in_flight) turn::release_held(state, std::move(*held));
        return true;
    }
    if (!state.active_turn) {
        state.cancellation_pending = false;
        return true;
    }
    answer_open_requests_empty(state);
    if (!turn::interrupt(state)) return false;
    // The interrupt was sent but the turn is still active, so cancellation is marked pending and
    // the phase stays Running.
    state.cancellation_pending = true;
    state.snapshot_requested = true;
    publish_phase(state, RuntimePhase::Running);
    return true;
}

}  // namespace goal_pause_detail

void pause_goal(RuntimeState& state, command::PauseGoal& request) {
    namespace d = goal_pause_detail;
    if (request.generation != state.generation || !state.agent_ready || !state.goal) {
        (void)request.reply.send(RuntimeError::unavailable());
        return;
    }
    goal::pause(*state.goal, std::string(d::kPausedByUser), state.clock->mono_now());
    publish_goal_progress(state, *state.goal);
    if (!d::settle_paused_turn(state)) {
        GoalController goal = std::move(*std::exchange(state.goal, std::nullopt));
        finish_goal(state, goal, GoalOutcome::Failed, std::string(d::kPauseFailed));
        state.agent_ready = false;
        publish_phase(state, RuntimePhase::Stopped);
        (void)request.reply.send(RuntimeError::delivery_failed());
        return;
    }
    // A failed save is reported to the caller but undoes nothing: the goal stays paused and the
    // turn settled.
    if (auto unsaved = goal_loop::save_checkpoint(state)) {
        (void)request.reply.send(std::move(*unsaved));
        return;
    }
    (void)request.reply.send(RuntimeAnswer<void>());
}

}  // namespace quorvel::coding::runtime
