// Compaction notices and persistence errors on the engine's event path, and the stream's end.
#include "coding/runtime/compaction_persistence.hpp"

#include <utility>

#include "coding/runtime/runtime_state.hpp"
#include "coding/runtime/shared_operations.hpp"
#include "coding/runtime/turn_completion.hpp"
#include "coding/runtime/turn_end_code.hpp"

namespace quorvel::coding::runtime {

// Applies the side effects of compaction events and of the event stream's end to the shared
// runtime state, and tells front ends through live events. Notice and error are taken out of the
// session's slots, not just read, so that each is delivered once. Both ending paths first end the
// goal and the loop, dropping a held turn, and only then deal with the active turn.
std::optional<std::string> take_compaction_slots(RuntimeState& state, const KernelEvent& event) {
    namespace fe = harness::frontend;
    const bool accounting = std::holds_alternative<fe::CompactionFinished>(event);
    const bool notice = std::holds_alternative<fe::CompactionStopped>(event);
    if (!(accounting || notice) || !state.parts || !state.parts->session.write_slots) return std::nullopt;
    auto& slots = *state.parts->session.write_slots;
    std::optional<std::string> error;
    // On an accounting event the error stays in its slot, to be taken with a later stop event.
    if (notice) error = slots.persistence_error.take();
    if (auto text = slots.compaction_notice.take()) emit(state, live::Notice{std::move(*text)});
    return error;
}

void stop_on_compaction_persistence_error(RuntimeState& state, const std::string& error) {
    const std::string message = std::string(kCompactionPersistencePrefix) + error;
    (void)end_goal_and_loop_dropping_held_turn(state, kCompactionPersistenceGoalEnd);
    // Whether there is a turn to close is read after the goal and the loop have ended, so it
    // reflects the state they leave.
    stop_serving_agent(state, error, message, /*end_turn=*/state.active_turn.has_value());
}

void close_after_event_stream_end(RuntimeState& state) {
    const std::string text(kEventStreamClosed);
    // Waiters are answered ahead of the early return below, so they get their error even when no
    // turn is active.
    for (auto& waiter : state.snapshot_waiters) (void)waiter.send(RuntimeError::snapshot_unavailable(text));
    state.snapshot_waiters.clear();
    state.snapshot_requested = false;
    (void)end_goal_and_loop_dropping_held_turn(state, kEventStreamClosedGoalEnd);
    if (!state.active_turn) return;
    const std::uint64_t turn = *state.active_turn;
    // An end code already recorded wins over the provider error; it is copied here because the
    // field is reset before the event goes out.
    const std::uint8_t code = state.turn_end_code != kNoEndCode
                                  ? state.turn_end_code
                                  : static_cast<std::uint8_t>(kernel::StopReason::ProviderError);
    state.active_turn.reset();
    state.turn_end_code = kNoEndCode;
    if (state.accounting.started) record_turn_active_time(state);
    // The exchanges move the record and the totals into the event and leave empty ones behind, so
    // the closed turn's figures cannot show up in another.
    emit(state, live::TurnEnded{text, std::exchange(state.turn_record, std::nullopt), turn, code,
                                std::exchange(state.accounting.totals, {})});
}

}  // namespace quorvel::coding::runtime
