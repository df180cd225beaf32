// Rebuild (tag 31): reloads a live runtime's parts and harness, applies a new configuration, or
// binds it to a new or another session or directory. The candidate is built beside the running
// parts and swapped in last; any failure before the swap leaves the runtime as it was.
#pragma once

#include "base/async/task.hpp"
#include "coding/runtime/runtime_state.hpp"

namespace quorvel::coding::runtime {

async::Task<void> rebuild_runtime(RuntimeState& state, command::Rebuild& command);

}  // namespace quorvel::coding::runtime
