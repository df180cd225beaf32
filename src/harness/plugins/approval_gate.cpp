// Placeholder until the approval gate lands.
#include "harness/plugins/approval_gate.hpp"

namespace quorvel::harness::approval {
std::shared_ptr<plexus::ChainHandler<ToolCallChain>> gate_tool_call() { return nullptr; }
plexus::LedgerTicket subscribe_gate(const plexus::Context& ctx, plexus::Priority priority) {
    return event::subscribe_tool_call(ctx, gate_tool_call(), priority);
}
}  // namespace quorvel::harness::approval
