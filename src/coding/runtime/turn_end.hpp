// The end of a turn: the conversation snapshot the engine sends and the engine's turn-end event.
#pragma once

#include "base/async/task.hpp"
#include "harness/frontend.hpp"

namespace quorvel::coding::runtime {

struct RuntimeState;

async::Task<void> on_transcript_snapshot(RuntimeState& state, harness::frontend::TranscriptSnapshot snapshot);
async::Task<void> on_turn_finished(RuntimeState& state, harness::frontend::TurnFinished finished);

}  // namespace quorvel::coding::runtime
