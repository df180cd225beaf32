// The runtime task's command step: admission, then the handler of the command's tag.
#pragma once

#include "base/async/task.hpp"
#include "coding/runtime/runtime_state.hpp"

namespace quorvel::coding::runtime {

// Whether the task goes on after a command; a release ends it.
enum class CommandStep : std::uint8_t { Continue, Released };

async::Task<CommandStep> take_command(RuntimeState& state, RuntimeCommand command);

// Release (tag 3): settles the turn's open work, stops the agent, drains the command channel and
// runs the stop sequence.
async::Task<void> release_runtime(RuntimeState& state, std::uint64_t generation);
// The final stop: pending inputs closed, waiters and queued commands answered, agent stopped,
// parts dropped, the exit record published.
async::Task<void> run_stop_sequence(RuntimeState& state);
// Withdraws every open request of the turn and, while a turn runs, cancels it.
void cancel_open_work(RuntimeState& state);

}  // namespace quorvel::coding::runtime
