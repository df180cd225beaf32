// Starting and clearing a loop (tags 50 and 51).
#pragma once

#include "coding/runtime/runtime_command.hpp"

namespace quorvel::coding::runtime {

struct RuntimeState;

// Ends whatever goal, loop or held turn there was ("superseded by /loop"), installs the new loop,
// answers, and sends its prompt to the runtime as the first round.
void start_loop(RuntimeState& state, command::StartLoop& request);
// Ends the loop ("cleared by user") and settles the turn it held or ran.
void clear_loop(RuntimeState& state, command::ClearLoop& request);

}  // namespace quorvel::coding::runtime
