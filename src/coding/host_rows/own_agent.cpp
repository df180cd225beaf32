// The conversation's own agent: lookup, system prompt message and checkpoint records.
#include "coding/host_rows/own_agent.hpp"

#include "harness/prompts.hpp"
#include "harness/seams.hpp"
#include "harness/session.hpp"
#include "plexus/core.hpp"

namespace quorvel::coding::host_rows {

// Answers questions about the agent that owns a realm and writes its checkpoints. own_agent yields
// null both for a realm without an owner and for an agent with a parent session, so callers need a
// single null check. The other functions take the agent itself and work through its own context,
// not the caller's.
harness::AgentRef own_agent(const plexus::Context& ctx) {
    harness::AgentRef owner = harness::agent::realm_owner(ctx.core(), ctx.realm());
    if (!owner || owner->parent_session_id()) return nullptr;
    return owner;
}

std::optional<kernel::Message> system_prompt_message(const harness::Agent& agent) {
    const plexus::Context& actx = agent.context();
    auto prompts = harness::service::lookup_system_prompt(actx.core(), actx.realm());
    if (!prompts) return std::nullopt;
    std::string text = harness::seams::prompt_fragments(*prompts);
    // A prompt service that yields no text counts as no prompt, which avoids an empty system
    // message.
    if (text.empty()) return std::nullopt;
    kernel::Message system;
    system.role = kernel::Role::System;
    system.text = std::move(text);
    return system;
}

void commit_checkpoint(const harness::Agent& agent, std::uint64_t turn, std::string id) {
    const plexus::Context& actx = agent.context();
    harness::session::commit(actx.core(), actx.realm(), *agent.session(),
                             kernel::session::ev::Checkpointed{turn, std::move(id)});
}

// Scans the whole log and compares turn and id together: a repeat of the same pair is skipped, but
// a new id for the same turn is committed as well.
void record_checkpoint(const harness::Agent& agent, std::uint64_t turn, std::string id) {
    bool logged = false;
    harness::session::for_each_event(*agent.session(), [&](const harness::LogRecord& r) {
        const auto* checkpoint = std::get_if<kernel::session::ev::Checkpointed>(&r.event);
        if (checkpoint && checkpoint->turn == turn && checkpoint->id == id) logged = true;
    });
    // `id` is moved only after the scan, which still compares against it.
    if (!logged) commit_checkpoint(agent, turn, std::move(id));
}

}  // namespace quorvel::coding::host_rows
