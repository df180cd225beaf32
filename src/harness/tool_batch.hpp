// A step's tool calls run one after another through the tool-call chain.
#pragma once

#include <vector>

#include "harness/plugins/agent_loop_events.hpp"
#include "plexus/async.hpp"
#include "plexus/context.hpp"

namespace quorvel::harness::exec {

// The ToolBatchChain terminal: the calls in order; those not started when the batch is
// cancelled are answered "(cancelled before it started)".
plexus::Async<std::vector<kernel::ToolResult>> sequential_tool_batch(ToolBatch batch, plexus::Context ctx);

}  // namespace quorvel::harness::exec
