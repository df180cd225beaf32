// Building agent descriptions.
#include "harness/describe.hpp"

#include <algorithm>

#include "capabilities/provider/llm_seam.hpp"
#include "harness/seams.hpp"
#include "plexus/core.hpp"
#include "plexus/event.hpp"

namespace quorvel::harness {

namespace agent {

// Fills the record in stages: identity from the agent, model and compaction from the context's
// seams, the accepted commands, and last whatever AgentDescribe handlers add. A missing seam
// leaves its part at the default instead of failing.
AgentDescription describe(const Agent& agent) {
    const plexus::Context& ctx = agent.context();
    AgentDescription description;
    description.session_id = agent.name();
    description.parent_session_id = agent.parent_session_id();
    if (auto llm = plexus::service::lookup<plexus::seams::Llm>(ctx); llm && llm->backend()) {
        const auto& provider = *llm->backend();
        std::string name(provider.model());
        // The model name fills both text fields, but an empty name leaves the optional `model`
        // unset while `provider` becomes an empty string.
        description.model = ModelFields{name, provider.context_window(), provider.supports_vision(),
                                        name.empty() ? std::nullopt : std::optional<std::string>(name)};
    }
    description.compaction = plexus::service::lookup<plexus::seams::Compaction>(ctx) != nullptr;
    if (auto registry = service::lookup_commands(ctx.core(), ctx.realm())) {
        // The read guard lives through the loop, so accepts() and spec() run under it and must not
        // change the registry.
        auto list = registry->commands.read();
        for (const auto& command : *list)
            if (command->accepts(agent)) description.commands.push_back(command->spec());
    }
    // Stable, so commands of equal name keep their registry order. Handlers run later, and what
    // they append is not sorted.
    std::stable_sort(description.commands.begin(), description.commands.end(),
                     [](const HarnessCommandSpec& a, const HarnessCommandSpec& b) { return a.name < b.name; });
    // The event carries a reference to this local, so a handler must finish with it before emit
    // returns.
    Guarded<AgentDescription> guarded("description poisoned", std::move(description));
    plexus::event::emit(ctx, AgentDescribe{guarded});
    return std::move(*guarded.lock());
}

}  // namespace agent

namespace event {
std::uint64_t subscribe_describe(const plexus::Context& ctx, plexus::event::Notify<AgentDescribe> handler) {
    return detail::subscribe_normal<AgentDescribe>(ctx, std::move(handler));
}
plexus::LedgerTicket defer_unsubscribe_describe(const plexus::Context& ctx, std::uint64_t id) {
    return plexus::event::defer_unsubscribe<AgentDescribe>(ctx, id);
}
}  // namespace event

namespace subagent {
plexus::event::Notify<AgentDescribe> effort_on_describe(kernel::ReasoningEffort level, std::string session_id) {
    return [level, session_id = std::move(session_id)](const AgentDescribe& e) {
        auto description = e.description.lock();
        // Compares ids because the handler may also be called for other agents' descriptions.
        if (description->session_id == session_id) description->effort = level;
    };
}
}  // namespace subagent

namespace team {
plexus::event::Notify<AgentDescribe> member_on_describe(std::string session_id, std::string name, std::string role) {
    return [session_id = std::move(session_id), name = std::move(name), role = std::move(role)](const AgentDescribe& e) {
        auto description = e.description.lock();
        // Copies name and role, since the handler runs again for each later description.
        if (description->session_id == session_id) description->member = std::make_pair(name, role);
    };
}
}  // namespace team

}  // namespace quorvel::harness
