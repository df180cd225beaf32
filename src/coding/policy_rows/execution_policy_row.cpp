// The `execution-policy` row: the restriction read on every request, judged on every batch.
#include "coding/policy_rows/execution_policy_row.hpp"

#include <algorithm>
#include <atomic>
#include <utility>

#include "base/text.hpp"
#include "coding/policy_rows/command_class.hpp"
#include "coding/runtime/restriction.hpp"
#include "harness/delegation_lane.hpp"
#include "harness/plugins/agent_loop_events.hpp"
#include "harness/plugins/policy_rows.hpp"
#include "harness/tool_batch.hpp"

// g++ 12 reports Asio's own coroutine frame allocator as mismatched; the pairing is Asio's and correct.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quorvel::coding::policy_rows {

namespace execution_policy_detail {

using Cell = std::shared_ptr<std::atomic<std::uint8_t>>;

// Every request of the person's own agent rewrites the restriction; a delegated agent's request
// leaves it, so team members and task children keep the person's boundary.
class RestrictionReader final : public plexus::ChainHandler<harness::LlmRequestChain> {
public:
    RestrictionReader(plexus::Context ctx, Cell cell) : ctx_(std::move(ctx)), cell_(std::move(cell)) {}

    plexus::Async<harness::LlmResult> call(harness::LlmRequest request,
                                           plexus::Next<harness::LlmRequestChain> next) override {
        const plexus::Context ctx = plexus::context::current_or(ctx_);
        if (!harness::service::lookup_delegation_lane(ctx))
            cell_->store(latest_restriction(request.request.messages), std::memory_order_relaxed);
        co_return co_await plexus::event::run_next(std::move(next), std::move(request));
    }

private:
    plexus::Context ctx_;
    Cell cell_;
};

class BatchJudge final : public plexus::ChainHandler<harness::ToolBatchChain> {
public:
    explicit BatchJudge(Cell cell) : cell_(std::move(cell)) {}

    plexus::Async<std::vector<kernel::ToolResult>> call(harness::ToolBatch batch,
                                                        plexus::Next<harness::ToolBatchChain> next) override {
        const std::uint8_t restriction = cell_->load(std::memory_order_relaxed);
        std::vector<std::pair<std::size_t, kernel::ToolResult>> refused;
        std::vector<kernel::ToolCall> runnable;
        for (std::size_t i = 0; i < batch.calls.size(); ++i) {
            if (restriction_refuses(batch.calls[i], restriction))
                refused.emplace_back(i, kernel::ToolResult{batch.calls[i].id, std::string(kRestrictionRefusal), {}, true});
            else
                runnable.push_back(std::move(batch.calls[i]));
        }
        harness::exec::RefusedCalls split{std::move(runnable), std::move(refused)};
        co_return co_await harness::exec::run_with_refusals(std::move(batch), std::move(split), std::move(next));
    }

private:
    Cell cell_;
};

plexus::Async<Result<void>> mount_execution_policy(plexus::Context ctx) {
    auto cell = std::make_shared<std::atomic<std::uint8_t>>(0);
    harness::event::on_request_pipeline(ctx, std::make_shared<RestrictionReader>(ctx, cell), plexus::Priority::high);
    harness::event::subscribe_tool_batch(ctx, std::make_shared<BatchJudge>(cell), plexus::Priority::high);
    co_return ok();
}

}  // namespace execution_policy_detail

std::uint8_t latest_restriction(const std::vector<kernel::Message>& messages) {
    for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
        if (it->role != kernel::Role::User || it->synthetic || text::trim(it->text).empty()) continue;
        return runtime::detect_execution_restriction(it->text);
    }
    return 0;
}

std::shared_ptr<plexus::Plugin> execution_policy_row() {
    return harness::policy::make_row(
        {"execution-policy", "refuse what the person forbade for this turn, above any approval", {}, {}, {}},
        [](plexus::Context ctx, const plexus::RowConfig&) {
            return execution_policy_detail::mount_execution_policy(std::move(ctx));
        });
}

}  // namespace quorvel::coding::policy_rows

#pragma GCC diagnostic pop
