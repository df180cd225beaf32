// Agent descriptions: who an agent is, its model, its commands, and what rows add.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/guarded.hpp"
#include "harness/agent.hpp"
#include "harness/commands.hpp"
#include "kernel/request.hpp"

namespace quorvel::harness {

struct ModelFields {
    std::string provider;
    std::uint32_t context_window = 0;
    bool capability = false;
    std::optional<std::string> model;
    bool operator==(const ModelFields&) const = default;
};

struct AgentDescription {
    std::string session_id;
    std::optional<std::string> parent_session_id;
    std::optional<ModelFields> model;
    bool compaction = false;
    std::vector<HarnessCommandSpec> commands;
    // Filled by AgentDescribe handlers.
    std::optional<kernel::ReasoningEffort> effort;
    std::optional<std::pair<std::string, std::string>> member;  // team member: name, role
    std::vector<std::pair<std::string, std::string>> row_fields;
};

// Published in the agent's realm while its description is built; handlers change it in place.
using AgentDescribe = CommandRan;

namespace agent {
AgentDescription describe(const Agent& agent);
}  // namespace agent

namespace event {
std::uint64_t subscribe_describe(const plexus::Context& ctx, plexus::event::Notify<AgentDescribe> handler);
plexus::LedgerTicket defer_unsubscribe_describe(const plexus::Context& ctx, std::uint64_t id);
}  // namespace event

namespace subagent {
// Sets the effort of the description of `session_id`.
plexus::event::Notify<AgentDescribe> effort_on_describe(kernel::ReasoningEffort level, std::string session_id);
}  // namespace subagent

namespace team {
// Puts (name, role) on the description of the member `session_id`.
plexus::event::Notify<AgentDescribe> member_on_describe(std::string session_id, std::string name, std::string role);
}  // namespace team

}  // namespace quorvel::harness
