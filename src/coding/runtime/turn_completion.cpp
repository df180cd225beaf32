// The completion checks of a turn, its failure forms and its final publication.
#include "coding/runtime/turn_completion.hpp"

#include <string>
#include <utility>

#include "coding/runtime/runtime_state.hpp"
#include "coding/runtime/session_warnings.hpp"
#include "coding/runtime/shared_operations.hpp"
#include "coding/runtime/turn_end_code.hpp"

namespace quorvel::coding::runtime {

namespace turn_completion_detail {

void flush_session_notices(RuntimeState& state) {
    if (!state.parts || !state.parts->session.write_slots) return;
    auto& slots = *state.parts->session.write_slots;
    if (auto title = slots.title.take()) emit(state, live::SessionTitleChanged{std::move(*title)});
    publish_session_warnings(state);
}

std::optional<std::string> take_persistence_failure(RuntimeState& state) {
    if (!state.parts || !state.parts->session.write_slots) return std::nullopt;
    return state.parts->session.write_slots->failure.take();
}

// The turn's open requests are closed and every snapshot waiter is failed with `message`.
void close_turn_waiters(RuntimeState& state, const std::string& message) {
    state.open_requests.clear();
    for (auto& waiter : state.snapshot_waiters) (void)waiter.send(RuntimeError::snapshot_unavailable(message));
    state.snapshot_waiters.clear();
    state.snapshot_requested = false;
}

// What both failures share: the turn is taken out, its requests closed, every waiter failed, and
// the turn's end published in its failure form with end code 5; the person sees why first when
// `show_notice` is set.
void end_turn_as_failed(RuntimeState& state, const std::string& message, bool show_notice) {
    const std::uint64_t turn = state.active_turn.value_or(0);
    state.active_turn.reset();
    // A turn held for a goal's verdict or retry ends here: a later verdict or wake-up must not end it again.
    state.held_turn.reset();
    state.turn_end_code = kNoEndCode;
    if (state.loop_active) state.loop_active->store(false);
    close_turn_waiters(state, message);
    if (show_notice) emit(state, transcript_event(harness::frontend::Error{message, std::nullopt}));
    std::optional<TurnRecord> record = std::exchange(state.turn_record, std::nullopt);
    state.accounting = {};
    emit(state, live::TurnEnded{message, std::move(record), turn,
                                static_cast<std::uint8_t>(kernel::StopReason::ProviderError), {}});
}

// The session on disk may lack what the turn did: the runtime stops serving the agent, so that
// nothing more runs unrecorded, and keeps answering commands until it is released.
void stop_on_persistence_failure(RuntimeState& state, const std::string& failure) {
    (void)end_goal_and_loop_dropping_held_turn(state, kPersistenceUncertainGoalEnd);
    stop_serving_agent(state, failure, std::string(kPersistenceStoppedPrefix) + failure, /*end_turn=*/true);
}

// The engine no longer takes commands; no stop reason, since the session itself is intact.
void stop_on_snapshot_delivery_failure(RuntimeState& state) {
    (void)end_goal_and_loop_dropping_held_turn(state, kSnapshotDeliveryFailedGoalEnd);
    end_turn_as_failed(state, std::string(kSnapshotDeliveryFailed), /*show_notice=*/false);
    state.agent_ready = false;
    publish_phase(state, RuntimePhase::Stopped);
}

}  // namespace turn_completion_detail

void record_turn_active_time(RuntimeState& state) {
    TurnAccounting& accounting = state.accounting;
    TurnDuration elapsed;
    if (accounting.started) elapsed = turn_duration_between(*accounting.started, state.clock->mono_now());
    accounting.started.reset();
    const TurnDuration carried =
        accounting.carried_generation == state.generation ? accounting.carried : TurnDuration{};
    accounting.carried = {};
    accounting.totals.active = add_turn_durations(elapsed, carried);
}

void stop_serving_agent(RuntimeState& state, std::string reason, const std::string& message, bool end_turn) {
    state.stop_reason = std::move(reason);
    // A turn a goal or loop held is the turn that ends here: nothing may release it a second time.
    state.held_turn.reset();
    if (end_turn) {
        turn_completion_detail::end_turn_as_failed(state, message, /*show_notice=*/true);
    } else {
        turn_completion_detail::close_turn_waiters(state, message);
        emit(state, live::Notice{message});
    }
    // Dropping the engine ends the agent even when it would not take the stop command.
    try {
        (void)engine::send_command(state, harness::frontend::Close{});
    } catch (...) {
    }
    state.engine.reset();
    state.app.reset();
    state.agent_ready = false;
    publish_phase(state, RuntimePhase::Stopped);
}

void complete_turn(RuntimeState& state, kernel::StopReason engine_reason) {
    namespace d = turn_completion_detail;
    state.steered_history.clear();
    const std::uint8_t code = recorded_end_code(engine_reason);
    d::flush_session_notices(state);
    record_turn_active_time(state);
    if (auto failure = d::take_persistence_failure(state)) {
        d::stop_on_persistence_failure(state, *failure);
        return;
    }
    state.turn_end_code = code;
    if (state.snapshot_requested) return;
    if (engine::send_command(state, harness::frontend::Transcript{})) {
        state.snapshot_requested = true;
    } else {
        d::stop_on_snapshot_delivery_failure(state);
    }
}

void publish_turn_end(RuntimeState& state, std::uint8_t end_code, std::uint64_t turn, TurnTotals totals) {
    state.active_turn.reset();
    emit(state, live::TurnEnded{std::nullopt, state.turn_record, turn, end_code, std::move(totals)});
    publish_phase(state, RuntimePhase::Idle);
}

}  // namespace quorvel::coding::runtime
