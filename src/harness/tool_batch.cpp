// A step's tool calls run one after another through the tool-call chain.
#include "harness/tool_batch.hpp"

#include "harness/tool_exec.hpp"

namespace quorvel::harness::exec {

plexus::Async<std::vector<kernel::ToolResult>> sequential_tool_batch(ToolBatch batch, plexus::Context ctx) {
    std::vector<kernel::ToolResult> results;
    results.reserve(batch.calls.size());
    for (kernel::ToolCall& call : batch.calls) {
        if (batch.cancel.is_cancelled()) {
            results.push_back(error_result(call.id, std::string(kCancelledBeforeStart)));
            continue;
        }
        ToolCallChain payload;
        payload.call = std::move(call);
        payload.working_dir = batch.working_dir;
        payload.turn = batch.turn;
        payload.round = batch.step;
        results.push_back(co_await run_tool_call(batch.working_dir, std::move(payload), ctx, batch.cancel));
    }
    co_return results;
}

}  // namespace quorvel::harness::exec
