// The keyed context request (tag 2) and the answer to a security policy intervention (tag 6).
#pragma once

#include "coding/runtime/runtime_command.hpp"

namespace quorvel::coding::runtime {

struct RuntimeState;

// Hands the text to the engine as a keyed compaction request; one it cannot hand over is published
// as a context-usage event (code 0 stale or quiesced, 2 refused) and dropped.
void send_context_request(RuntimeState& state, command::ContextRequest& request);

// Resolves the pending intervention with the person's choice; action 2 only explains and is never
// a way on.
void resolve_policy_intervention(RuntimeState& state, command::ResolvePolicyIntervention& request);

}  // namespace quorvel::coding::runtime
