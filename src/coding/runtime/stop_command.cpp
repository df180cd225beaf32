// Stop: the goal and the loop end first (their last progress reaches the live view before the
// turn's end), then a held turn is released or a running one withdrawn and cancelled.
#include "coding/runtime/stop_command.hpp"

#include <utility>

#include "base/log.hpp"
#include "coding/runtime/goal_commands_shared.hpp"
#include "coding/runtime/goal_questions.hpp"
#include "coding/runtime/live_state.hpp"
#include "coding/runtime/runtime_state.hpp"
#include "coding/team/team_manager.hpp"

namespace quorvel::coding::runtime {

namespace stop_command_detail {

// Carries out a stop request and holds the helpers that end or continue a held turn. stop_work
// first drops what was waiting on the current generation and waits for team members, then ends the
// goal and the loop, and finally takes one of three ways: publish the end of a held turn,
// interrupt the active turn, or just confirm. The helpers in `turn` share the held turn, active
// turn and end code in RuntimeState, and each must leave them consistent before control returns.
constexpr std::string_view kStopLogTarget = "quorvel_coding::runtime";
constexpr std::string_view kCancelledByUser = "cancelled by user";
constexpr std::uint8_t kReleasedHeldTurnCode = 8;

// The goal's and the loop's last progress reaches the live view before the turn's end.
void end_goal_and_loop_for_stop(RuntimeState& state) {
    // The goal is moved out of the state before it is finished, so code reached from finish_goal
    // no longer finds one there; the loop below is treated the same way.
    if (std::optional<GoalController> goal = std::exchange(state.goal, std::nullopt))
        finish_goal(state, *goal, GoalOutcome::Cancelled, std::string(kCancelledByUser));
    if (std::optional<LoopController> loop = std::exchange(state.loop, std::nullopt)) {
        emit(state, loop::end(*loop, std::string(kCancelledByUser), state.clock->mono_now()));
    }
    if (state.parts && state.loop_active) state.loop_active->store(false);
    // Dropped so that no wake-up remains for a loop that has just ended.
    state.loop_wakeup.reset();
}

// Every open request is answered empty, so the tools waiting on the person give up.
void withdraw_open_requests(RuntimeState& state) {
    // Each answer carries the request's own number and an empty JSON value. Send failures are
    // ignored because the whole list is cleared afterwards either way.
    for (const auto& [number, kind] : state.open_requests) {
        (void)engine::send_command(state, harness::frontend::Answer{config::JsonValue(), number});
    }
    state.open_requests.clear();
}

}  // namespace stop_command_detail

namespace turn {
bool interrupt(RuntimeState& state) {
    // False can also mean that the interrupt was taken but the snapshot request was not; stop_work
    // treats both cases as a failed delivery.
    if (!engine::send_command(state, harness::frontend::Interrupt{})) return false;
    return engine::send_command(state, harness::frontend::Transcript{});
}

void end_held(RuntimeState& state, HeldTurn held, std::uint8_t code, RuntimePhase phase,
              std::optional<TurnRecord> record) {
    live::TurnEnded released;
    released.record = std::move(record);
    // Read before active_turn is reset below; 0 stands in when no turn is active.
    released.turn = state.active_turn.value_or(0);
    released.code = code;
    released.totals = std::move(held.totals);
    state.active_turn.reset();
    state.turn_in_flight = false;
    state.cancellation_pending = false;
    state.turn_end_code = kNoTurnEndCode;
    // Emitted only after the turn's fields are cleared, and before the new phase is published, so
    // the end event precedes the phase change.
    emit(state, std::move(released));
    publish_phase(state, phase);
}

void end_held_turn(RuntimeState& state, std::uint8_t code, RuntimePhase phase) {
    if (!state.held_turn) return;
    HeldTurn held = std::move(*state.held_turn);
    // Emptied before the end is published, so a second call finds nothing and returns without
    // another TurnEnded.
    state.held_turn.reset();
    end_held(state, std::move(held), code, phase, state.turn_record);
}

void release_held(RuntimeState& state, HeldTurn held) {
    // No record is passed, so this end carries none, unlike end_held_turn, which sends a copy of
    // the runtime's turn record.
    end_held(state, std::move(held), stop_command_detail::kReleasedHeldTurnCode, RuntimePhase::Idle);
}

void continue_from_held(RuntimeState& state) {
    // Nothing is emitted here. With started and totals reset, the next turn begins counting from
    // zero.
    state.held_turn.reset();
    state.turn_end_code = kNoTurnEndCode;
    state.active_turn.reset();
    state.accounting.started.reset();
    state.accounting.totals = TurnTotals{};
}
}  // namespace turn

async::Task<void> stop_work(RuntimeState& state, command::Stop& request) {
    namespace d = stop_command_detail;
    // Decided once, before the wait below. A stale request touches neither the follow-up nor the
    // goal questions, yet it still updates the last stop time.
    const bool current = request.generation == state.generation;
    // Jobs awaited for the turn being stopped no longer report into the conversation, and the
    // follow-up left for its end does not run.
    if (current) {
        reset_live_state(state, state.generation);
        state.follow_up.reset();
        goal_questions::close(state);
    }
    *state.last_stop->lock() = state.clock->mono_now();
    if (current && state.agent_ready && state.parts && state.team_manager)
        co_await team::cancel_running_members(*state.team_manager, *state.clock);
    // agent_ready is read again here because the state can change while the members are being
    // cancelled.
    if (!current || !state.agent_ready) {
        log::write(log::Level::warn, d::kStopLogTarget, "a cancel was refused before it reached the agent",
                   {{"generation", request.generation},
                    {"runtime_generation", state.generation},
                    {"agent_ready", state.agent_ready}});
        (void)request.reply.send(RuntimeError::unavailable());
        co_return;
    }
    d::end_goal_and_loop_for_stop(state);
    // No engine work is in flight for this held turn, so there is nothing to interrupt: its end is
    // published directly and the runtime goes idle.
    if (state.held_turn && !state.turn_in_flight) {
        HeldTurn held = std::move(*state.held_turn);
        state.held_turn.reset();
        turn::release_held(state, std::move(held));
        (void)request.reply.send(RuntimeAnswer<void>());
        co_return;
    }
    if (state.active_turn) {
        // From here the interrupted turn supplies the end, so the held one is dropped without an
        // event of its own.
        state.held_turn.reset();
        // Done before the interrupt, so tools waiting for an answer are released first.
        d::withdraw_open_requests(state);
        if (turn::interrupt(state)) {
            // The turn is still running at this point, so the phase stays Running and the flag
            // marks that its cancellation is outstanding.
            state.cancellation_pending = true;
            publish_phase(state, RuntimePhase::Running);
            (void)request.reply.send(RuntimeAnswer<void>());
        } else {
            // An engine that refuses commands cannot be stopped in the normal way, so the runtime
            // is marked stopped; later stop requests are then refused as unavailable by the check
            // above.
            state.agent_ready = false;
            publish_phase(state, RuntimePhase::Stopped);
            (void)request.reply.send(RuntimeError::delivery_failed());
        }
        co_return;
    }
    // No turn is active, so no turn end will come to clear the flag.
    state.cancellation_pending = false;
    (void)request.reply.send(RuntimeAnswer<void>());
}

}  // namespace quorvel::coding::runtime
