// Asking the approval seam on behalf of a coding gate.
#include "coding/gates/gate_ask.hpp"

#include <algorithm>
#include <utility>

#include "harness/gated_tool.hpp"
#include "harness/seams.hpp"
#include "harness/tool_exec.hpp"
#include "harness/toolbox.hpp"
#include "plexus/core.hpp"

namespace quorvel::coding::gates {

// Carries a gate's question to the approver and acts on the verdict. A gate finds tool and
// approver through the lookups here, fills a `GateRequest` and gives up its payload and `next` to
// `ask_then_run`, which either answers the call with an error or runs the rest of the chain.
std::string refused_plain(std::string_view reason) { return "Refused: " + std::string(reason); }

plexus::Async<kernel::ToolResult> ask_then_run(std::shared_ptr<plexus::Approver> approver, GateRequest request,
                                               harness::ToolCallChain payload,
                                               plexus::Next<harness::ToolCallChain> next, RefusalText refusal) {
    // A question that cannot be put is not an approval.
    if (!approver) co_return harness::exec::error_result(payload.call.id, refusal(kNobodyToAsk));
    auto gated = harness::gated_tool(std::move(request.label), std::move(request.tool), std::move(request.grant_key),
                                     request.rememberable);
    // The payload stays in this frame until the verdict is in, because a refusal still needs the
    // call's id.
    async::Task<plexus::Verdict> asking = approver->approve(payload.call, std::move(gated));
    const plexus::Verdict verdict = co_await std::move(asking);
    // Approval is the absence of a refusal; the verdict's reason goes through the gate's own
    // wording.
    if (verdict.refusal) co_return harness::exec::error_result(payload.call.id, refusal(*verdict.refusal));
    // Set before the chain continues, so later gates can see that a person was asked and skip
    // their own question.
    payload.approved = static_cast<std::uint8_t>(harness::Approval::Asked);
    co_return co_await plexus::event::run_next(std::move(next), std::move(payload));
}

std::shared_ptr<plexus::Approver> find_approver(const plexus::Context& ctx) {
    return plexus::service::lookup<plexus::seams::Approval>(ctx.core(), ctx.realm());
}

kernel::ToolHandle find_tool(const plexus::Context& ctx, std::string_view name) {
    auto toolbox = harness::service::lookup_tools(ctx.core(), ctx.realm());
    // Null both without a toolbox and for an unknown name; the gates treat the two alike.
    return toolbox ? harness::seams::toolbox_find(*toolbox, name) : nullptr;
}

void mark_allowed(harness::ToolCallChain& payload) {
    // Takes the larger mark, so a repeated call changes nothing.
    payload.approved = std::max(payload.approved, static_cast<std::uint8_t>(harness::Approval::Allowed));
}

}  // namespace quorvel::coding::gates
