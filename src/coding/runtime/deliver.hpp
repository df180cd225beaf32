// Submitting input into the runtime: a new turn or a steer of the running one.
#pragma once

#include "base/async/task.hpp"
#include "coding/runtime/runtime_command.hpp"

namespace quorvel::coding::runtime {

struct RuntimeState;

// Answers the command's reply exactly once, unless it throws: the request stays the caller's, so
// the caller answers it then.
async::Task<void> deliver(RuntimeState& state, command::Deliver& request);

}  // namespace quorvel::coding::runtime
