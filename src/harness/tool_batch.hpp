// A step's tool calls run one after another through the tool-call chain.
#pragma once

#include <utility>
#include <vector>

#include "harness/plugins/agent_loop_events.hpp"
#include "plexus/async.hpp"
#include "plexus/chain.hpp"
#include "plexus/context.hpp"

namespace quorvel::harness::exec {

// The ToolBatchChain terminal: the calls in order; those not started when the batch is
// cancelled are answered "(cancelled before it started)".
plexus::Async<std::vector<kernel::ToolResult>> sequential_tool_batch(ToolBatch batch, plexus::Context ctx);

// A batch some of whose calls a handler answers itself: the rest run on through the chain and
// each refusal goes back at its call's place.
struct RefusedCalls {
    std::vector<kernel::ToolCall> runnable;
    std::vector<std::pair<std::size_t, kernel::ToolResult>> refused;
};
plexus::Async<std::vector<kernel::ToolResult>> run_with_refusals(ToolBatch batch, RefusedCalls split,
                                                                 plexus::Next<ToolBatchChain> next);

}  // namespace quorvel::harness::exec
