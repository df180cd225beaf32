// The ask step the coding approval gates share: the question goes to the `approval` seam with the
// tool under the gate's label; an approval marks the call as asked and runs it, a refusal (or
// nobody to ask) answers the call with an error and nothing later in the chain runs.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "harness/approval.hpp"
#include "harness/tool_call_chain.hpp"
#include "plexus/context.hpp"

namespace quorvel::coding::gates {

// What a refusal reads as when no `approval` seam is there to put the question to.
inline constexpr std::string_view kNobodyToAsk = "nobody can approve it here";

struct GateRequest {
    std::string label;      // the tool's name and the gate's reason, e.g. "bash (writes outside the workspace)"
    std::string grant_key;  // under which an allow-always answer is remembered
    kernel::ToolHandle tool;
    bool rememberable = false;
};

// The error text of a refused call, from the approver's reason.
using RefusalText = std::string (*)(std::string_view reason);
std::string refused_plain(std::string_view reason);  // "Refused: {reason}"

plexus::Async<kernel::ToolResult> ask_then_run(std::shared_ptr<plexus::Approver> approver, GateRequest request,
                                               harness::ToolCallChain payload,
                                               plexus::Next<harness::ToolCallChain> next, RefusalText refusal);

// The seams a gate reads while a call runs: the calling task's context, else the row's own.
std::shared_ptr<plexus::Approver> find_approver(const plexus::Context& ctx);
kernel::ToolHandle find_tool(const plexus::Context& ctx, std::string_view name);

// An allow that does not lower a mark an earlier question set.
void mark_allowed(harness::ToolCallChain& payload);

}  // namespace quorvel::coding::gates
