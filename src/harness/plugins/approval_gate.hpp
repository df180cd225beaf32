// The approval gate: the tool-call handler that asks the `approval` seam and refuses a call the
// approver turns down.
#pragma once

#include <optional>

#include "harness/tool_call_chain.hpp"
#include "plexus/context.hpp"
#include "plexus/event_bus.hpp"

namespace quorvel::harness::approval {

// The seams are looked up from the context installed for the calling task, else from `fallback`;
// with neither there is nothing to ask and the call passes on.
std::shared_ptr<plexus::ChainHandler<ToolCallChain>> gate_tool_call(std::optional<plexus::Context> fallback);
std::shared_ptr<plexus::ChainHandler<ToolCallChain>> gate_tool_call();

// Subscribes the gate in the context's realm, withdrawn with the context's fiber.
plexus::LedgerTicket subscribe_gate(const plexus::Context& ctx, plexus::Priority priority);

}  // namespace quorvel::harness::approval
