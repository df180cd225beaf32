// The approval gate: asks the approver before a call runs and turns a refusal into an error result.
#include "harness/plugins/approval_gate.hpp"

#include <utility>

#include "harness/approval.hpp"
#include "harness/seams.hpp"
#include "harness/tool_exec.hpp"
#include "harness/toolbox.hpp"
#include "plexus/core.hpp"

namespace quorvel::harness::approval {

namespace {

// Stands before a tool call and asks the approver found through the current context, or through
// the fallback. When the context, the approver or the tool is missing, the call goes on unasked; a
// refusal ends the chain with an error result, so later handlers do not see the call.
// subscribe_gate puts a Gate in the chain with the subscribing context as its fallback.
class Gate final : public plexus::ChainHandler<ToolCallChain> {
public:
    explicit Gate(std::optional<plexus::Context> fallback) : fallback_(std::move(fallback)) {}

    plexus::Async<kernel::ToolResult> call(ToolCallChain payload, plexus::Next<ToolCallChain> next) override {
        std::optional<plexus::Context> ctx = plexus::context::current();
        if (!ctx) ctx = fallback_;
        std::shared_ptr<plexus::Approver> approver;
        kernel::ToolHandle tool;
        // Any count other than zero skips the lookups, which leaves the approver null and sends
        // the call on below.
        if (payload.approved == 0 && ctx) {
            approver = plexus::service::lookup<plexus::seams::Approval>(ctx->core(), ctx->realm());
            if (auto toolbox = service::lookup_tools(ctx->core(), ctx->realm()); toolbox && approver)
                tool = seams::toolbox_find(*toolbox, payload.call.name);
        }
        if (!approver || !tool) co_return co_await plexus::event::run_next(std::move(next), std::move(payload));

        // The call is copied, not moved, because the payload is still needed afterwards: its id
        // for a refusal, the whole of it for the next handler.
        async::Task<plexus::Verdict> asking = approver->approve(payload.call, std::move(tool));
        plexus::Verdict verdict = co_await std::move(asking);
        if (verdict.refusal) co_return exec::error_result(payload.call.id, "Refused: " + *verdict.refusal);
        co_return co_await plexus::event::run_next(std::move(next), std::move(payload));
    }

private:
    std::optional<plexus::Context> fallback_;
};

}  // namespace

std::shared_ptr<plexus::ChainHandler<ToolCallChain>> gate_tool_call(std::optional<plexus::Context> fallback) {
    return std::make_shared<Gate>(std::move(fallback));
}

std::shared_ptr<plexus::ChainHandler<ToolCallChain>> gate_tool_call() { return gate_tool_call(std::nullopt); }

plexus::LedgerTicket subscribe_gate(const plexus::Context& ctx, plexus::Priority priority) {
    return event::subscribe_tool_call(ctx, gate_tool_call(ctx), priority);
}

}  // namespace quorvel::harness::approval
