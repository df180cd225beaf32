// The `llm-stream-recovery` row's commit handler: its per-session progress record follows turns.
#pragma once

#include "harness/events.hpp"
#include "harness/tool_call_chain.hpp"

namespace quorvel::harness::stream_recovery {

// A `turn_start` or `user_message` starts the record afresh for a new turn (its recovery count
// included) and empties its confirmed calls; a `turn_end` removes it; other kinds leave it.
void on_committed(StreamRecoveryProgress& store, const EventCommitted& committed);

}  // namespace quorvel::harness::stream_recovery
