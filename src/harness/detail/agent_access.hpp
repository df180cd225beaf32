// The agent's guarded state, for the harness files that implement the `agent::` operations.
#pragma once

#include "harness/agent.hpp"

namespace quorvel::harness {

// Hands out references to the agent's own fields, so a result must not outlive the agent. No
// accessor takes a lock: the caller locks through what it gets.
struct AgentAccess {
    static auto& inbox(Agent& a) { return a.inbox_; }
    static auto& world(Agent& a) { return a.world_; }
    static auto& creation_error(Agent& a) { return a.creation_error_; }
    static auto& cancel_token(Agent& a) { return a.cancel_token_; }
    // With a const agent `auto&` deduces a const reference, so readers can use the token and
    // status without mutable access.
    static auto& cancel_token(const Agent& a) { return a.cancel_token_; }
    static auto& status(Agent& a) { return a.status_; }
    static auto& status(const Agent& a) { return a.status_; }
    static auto& transition(Agent& a) { return a.transition_; }
    static auto& task_specs(Agent& a) { return a.task_specs_; }
    static auto& message_slot(Agent& a) { return a.message_slot_; }
    static auto& cancel_requested(Agent& a) { return a.cancel_requested_; }
    static auto& pending_interrupt(Agent& a) { return a.pending_interrupt_; }
};

}  // namespace quorvel::harness
