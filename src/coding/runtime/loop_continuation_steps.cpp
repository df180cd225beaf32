// The loop's share of the runtime between rounds.
#include "coding/runtime/loop_continuation_steps.hpp"

#include <chrono>
#include <limits>
#include <utility>

#include "coding/runtime/loop_continuation.hpp"
#include "coding/runtime/runtime_state.hpp"
#include "coding/runtime/stop_command.hpp"

namespace quorvel::coding::runtime::loop_continuation {

namespace loop_steps_detail {

// Carries a loop from one round to the next on the shared runtime state. A wake-up request is kept
// until the turn ends; then the turn is held and a timer started, and the timer's wake-up
// continues that held turn or ends it together with the loop. The helpers here read the loop
// without checking, so callers must make sure there is one.
void publish_loop_progress(RuntimeState& state) {
    emit(state, loop::progress_snapshot(*state.loop, state.clock->mono_now()));
}

// The loop's last text, its token cancelled, its final progress published; then it is gone and the
// wake-up tool refuses again.
void end_loop(RuntimeState& state, std::string status) {
    emit(state, loop::end(*state.loop, std::move(status), state.clock->mono_now()));
    state.loop.reset();
    if (state.loop_active) state.loop_active->store(false);
}

}  // namespace loop_steps_detail

void take_scheduled_wakeup(RuntimeState& state, WakeupRequest request) {
    if (!state.loop || !state.loop->active) return;
    // The status is built before the request is moved into the state below.
    state.loop->last_reason = scheduled_status(request);
    loop_steps_detail::publish_loop_progress(state);
    state.loop_wakeup = std::move(request);
}

bool hold_turn_for_next_round(RuntimeState& state, std::uint8_t end_code,
                              std::shared_ptr<const std::vector<kernel::Message>> conversation,
                              const TurnTotals& totals) {
    namespace d = loop_steps_detail;
    // An active goal comes first: the loop and its pending wake-up stay as they are.
    if ((state.goal && state.goal->active) || !state.loop || !state.loop->active) return false;
    LoopController& loop = *state.loop;
    // Taking the pending request out makes it count for this round only, even when a fixed cadence
    // ignores it.
    auto decision = decide_round_end(RoundEnd{end_code, loop.interval_secs, loop.prompt,
                                              std::exchange(state.loop_wakeup, std::nullopt)});
    if (auto* ends = std::get_if<LoopEnds>(&decision)) {
        d::end_loop(state, std::move(ends->status));
        return false;
    }
    auto& next = std::get<NextRound>(decision);
    // Held first: a timer on a clock that does not wait wakes the runtime before this returns.
    state.held_turn = HeldTurn{std::move(conversation), end_code, totals};
    // The generation and loop id go along so that take_loop_wakeup can recognise a stale wake-up;
    // the loop's token lets end_loop stop the timer.
    loop_timer::start(*state.clock, LoopWakeup{state.generation, loop.id, std::move(next.prompt), std::move(next.reason)},
                      std::chrono::seconds(next.delay_secs), loop.token, state.loop_wakeups.sender);
    return true;
}

void take_loop_wakeup(RuntimeState& state, LoopWakeup wakeup) {
    namespace d = loop_steps_detail;
    if (wakeup.generation != state.generation || !state.loop || state.loop->id != wakeup.loop_id || !state.held_turn)
        return;
    LoopController& loop = *state.loop;
    // The limit is checked when the timer fires, so a loop at its limit still waits out the delay
    // before it ends.
    if (!round_allowed(loop.round, loop.round_limit)) {
        // This destroys the loop, so the reference `loop` must not be used after it.
        d::end_loop(state, std::string(kRoundLimit));
        turn::end_held_turn(state, static_cast<std::uint8_t>(kernel::StopReason::MaxRounds), RuntimePhase::Idle);
        return;
    }
    // Stays at the largest count, since wrapping to 0 would let a limited loop start over.
    if (loop.round < std::numeric_limits<std::uint32_t>::max()) ++loop.round;
    loop.last_reason = std::move(wakeup.reason);
    d::publish_loop_progress(state);
    if (engine::send_command(state, next_round_input(std::move(wakeup.prompt), state.pending_notes))) {
        turn::continue_from_held(state);
        return;
    }
    state.agent_ready = false;
    // The loop is gone before the held turn ends, so its final progress is published ahead of the
    // notice.
    d::end_loop(state, std::string(kDispatchFailed));
    emit(state, live::Notice{std::string(kDispatchFailedNotice)});
    turn::end_held_turn(state, static_cast<std::uint8_t>(kernel::StopReason::ProviderError), RuntimePhase::Stopped);
}

}  // namespace quorvel::coding::runtime::loop_continuation
