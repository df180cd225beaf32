// CommitUndo (tag 33): commits a planned undo while the runtime runs and brings the agent onto the
// shortened conversation; a failed commit whose outcome is not proven stops the runtime.
#pragma once

#include "base/async/task.hpp"
#include "coding/runtime/runtime_state.hpp"

namespace quorvel::coding::runtime {

async::Task<void> commit_undo(RuntimeState& state, command::CommitUndo& command);

}  // namespace quorvel::coding::runtime
