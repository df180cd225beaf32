// A step's tool calls run one after another through the tool-call chain.
#include "harness/tool_batch.hpp"

#include <algorithm>

#include "harness/tool_exec.hpp"

namespace quorvel::harness::exec {

// Runs a step's tool calls in order and returns one result per call, cancelled ones included.
// `run_with_refusals` sits further up the same chain: it passes on only the runnable calls and
// then merges the ready-made refusals into the results.
plexus::Async<std::vector<kernel::ToolResult>> sequential_tool_batch(ToolBatch batch, plexus::Context ctx) {
    std::vector<kernel::ToolResult> results;
    results.reserve(batch.calls.size());
    for (kernel::ToolCall& call : batch.calls) {
        // Asked again before each call, so a cancellation during the second of four still answers
        // the last two.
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

plexus::Async<std::vector<kernel::ToolResult>> run_with_refusals(ToolBatch batch, RefusedCalls split,
                                                                 plexus::Next<ToolBatchChain> next) {
    if (split.refused.empty()) {
        batch.calls = std::move(split.runnable);
        co_return co_await plexus::event::run_next(std::move(next), std::move(batch));
    }
    std::vector<kernel::ToolResult> results;
    // When every call was refused, the rest of the chain is not run.
    if (!split.runnable.empty()) {
        batch.calls = std::move(split.runnable);
        results = co_await plexus::event::run_next(std::move(next), std::move(batch));
    }
    for (auto& [position, result] : split.refused) {
        // Ascending positions make each insertion land right: with calls 1 and 3 of 0 to 3
        // refused, [r0, r2] becomes [r0, x1, r2] and then [r0, x1, r2, x3]. The minimum keeps the
        // iterator in range if fewer results came back.
        const std::size_t at = std::min(position, results.size());
        results.insert(results.begin() + static_cast<std::ptrdiff_t>(at), std::move(result));
    }
    co_return results;
}

}  // namespace quorvel::harness::exec
