// What the host rows ask about the conversation's own agent: which agent that is, its system
// prompt as a message, and the checkpoint each turn records in its log.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "harness/agent.hpp"
#include "kernel/message.hpp"
#include "plexus/context.hpp"

namespace quorvel::coding::host_rows {

// The agent that owns `ctx`'s realm, unless it is a delegated one.
harness::AgentRef own_agent(const plexus::Context& ctx);

// The system prompt the agent's realm yields, as a system message; none when it yields none.
std::optional<kernel::Message> system_prompt_message(const harness::Agent& agent);

// Commits a `checkpointed` event for the turn.
void commit_checkpoint(const harness::Agent& agent, std::uint64_t turn, std::string id);
// As commit_checkpoint, unless the log already holds the same checkpoint for the turn.
void record_checkpoint(const harness::Agent& agent, std::uint64_t turn, std::string id);

}  // namespace quorvel::coding::host_rows
