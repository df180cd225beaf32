// A delegated agent's own reasoning effort: on its model requests and in its description.
#pragma once

#include <array>
#include <memory>
#include <string>

#include "harness/plugins/agent_loop_events.hpp"
#include "kernel/request.hpp"
#include "plexus/context.hpp"

namespace quorvel::harness::subagent {

// Sets every request's effort to `level`, replacing any already there, then runs the chain on.
std::shared_ptr<plexus::ChainHandler<LlmRequestChain>> effort_on_request(kernel::ReasoningEffort level);

// Subscribes `effort_on_request` at high priority, so that rows of normal priority (the
// `reasoning-effort` row) find the level set, then `effort_on_describe` for `session_id`.
// Returns their tickets in that order.
std::array<plexus::LedgerTicket, 2> apply_effort(const plexus::Context& ctx, kernel::ReasoningEffort level,
                                                 std::string session_id);

}  // namespace quorvel::harness::subagent
