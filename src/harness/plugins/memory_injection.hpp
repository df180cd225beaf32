// The memory row's first-turn injection: the memory block it rendered at mount goes into the
// session log once, ahead of the first turn's input.
#pragma once

#include <string>

#include "harness/plugins/agent_loop_events.hpp"
#include "plexus/context.hpp"

namespace quorvel::harness::memory {

struct FirstTurnInjection {
    std::string text;          // the memory block as rendered at mount
    plexus::Context context;   // the memory row's
};

// On turn 1 only: commits an `injected` event (origin memory, turn 1) holding the text to the
// session of the running task's realm (else the row's); nothing when that realm has no session.
void inject_on_first_turn(const FirstTurnInjection& state, const TurnStarting& event);

}  // namespace quorvel::harness::memory
