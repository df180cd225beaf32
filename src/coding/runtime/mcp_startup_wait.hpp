// The bounded wait for the MCP servers' start-up, on a task of its own so that the runtime goes on.
#pragma once

#include <chrono>
#include <optional>

#include "base/async/task.hpp"
#include "base/async/watch.hpp"
#include "coding/runtime/runtime_command.hpp"

namespace quorvel::coding::runtime {

struct RuntimeState;

// Answers `reply` with success once `started` reads true, its writer is gone, or `duration` has
// passed, whichever comes first. Without a flag to watch it answers at once.
async::Task<void> wait_for_mcp_startup(std::chrono::nanoseconds duration,
                                       std::optional<async::WatchReceiver<bool>> started, Reply<void> reply);

// Tag 17: refused as busy for another generation, during a turn or once quiesced, as unavailable
// without parts; otherwise the wait runs on its own task.
void await_mcp_startup(RuntimeState& state, command::AwaitMcpStartup request);

}  // namespace quorvel::coding::runtime
