// The runtime's answer to a workspace changes request (tag 41).
#pragma once

#include "base/async/task.hpp"
#include "coding/runtime/runtime_state.hpp"

namespace quorvel::coding::runtime {

// `Busy` for another generation, `Unavailable` without parts; otherwise the changes, with every
// failure of git or the store as the answer's note. Runs to its end before the next command.
async::Task<void> answer_workspace_changes(RuntimeState& state, command::WorkspaceChanges& request);

}  // namespace quorvel::coding::runtime
