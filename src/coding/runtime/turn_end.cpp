// Turn end (the least: the turn is released and its end published, until completion is written).
#include "coding/runtime/turn_end.hpp"

#include "coding/runtime/runtime_state.hpp"

namespace quorvel::coding::runtime {

async::Task<void> on_transcript_snapshot(RuntimeState&, harness::frontend::TranscriptSnapshot) { co_return; }

async::Task<void> on_turn_finished(RuntimeState& state, harness::frontend::TurnFinished finished) {
    const std::uint64_t turn = state.active_turn.value_or(0);
    state.active_turn.reset();
    state.turn_in_flight = false;
    publish_phase(state, RuntimePhase::Idle);
    emit(state, live::TurnEnded{std::nullopt, state.turn_record, turn, static_cast<std::uint8_t>(finished.stop)});
    co_return;
}

}  // namespace quorvel::coding::runtime
