// Small operations that several command handlers of the runtime share.
#pragma once

#include <string_view>

#include "coding/runtime/status_word.hpp"

namespace quorvel::coding::runtime {

struct RuntimeState;

// Ends a running goal (always as failed) and loop with `reason`, publishing their final progress;
// clears the loop flag, releases a held turn end as cancelled, forgets the active turn and
// republishes the status word with `phase`. True when a goal or a loop was running.
bool end_goal_and_loop(RuntimeState& state, RuntimePhase phase, std::string_view reason);

}  // namespace quorvel::coding::runtime
