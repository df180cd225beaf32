// The agent-status feed: what the agent loop did with the input of agents a front end waits on.
#include "harness/feed.hpp"

#include "harness/plugins/agent_loop_events.hpp"
#include "harness/seams.hpp"
#include "plexus/core.hpp"
#include "plexus/event.hpp"

namespace quorvel::harness::feed {

namespace agent_status_detail {

// The name of the agent when a pending request waits on it.
std::optional<std::string> awaited_agent(PendingRequests& pending, const std::weak_ptr<plexus::PlexusCore>& weak,
                                         plexus::RealmId realm, std::uint64_t id) {
    std::shared_ptr<plexus::PlexusCore> core = weak.lock();
    if (!core) return std::nullopt;
    auto registry = service::lookup_agents(*core, realm);
    AgentRef agent = registry ? agent::registry_get(*registry, id) : nullptr;
    if (!agent) return std::nullopt;
    if (!pending.lock()->contains(agent->name())) return std::nullopt;
    return agent->name();
}

}  // namespace agent_status_detail

std::vector<plexus::LedgerTicket> attach_agent_status(std::shared_ptr<PendingRequests> pending,
                                                      const plexus::Context& ctx, async::Sender<FeedMessage> sink) {
    std::vector<plexus::LedgerTicket> tickets;
    // The handlers live in the core's bus, so they hold it weakly.
    std::weak_ptr<plexus::PlexusCore> core = ctx.core_handle();
    const plexus::RealmId realm = ctx.realm();
    tickets.push_back(plexus::event::on<InputAccepted>(ctx, [pending, core, realm, sink](const InputAccepted& e) mutable {
        if (agent_status_detail::awaited_agent(*pending, core, realm, e.agent_id))
            (void)sink.try_send(frontend::TurnStarted{e.turn});
    }));
    tickets.push_back(plexus::event::on<InputRequeued>(ctx, [pending, core, realm, sink](const InputRequeued& e) mutable {
        if (agent_status_detail::awaited_agent(*pending, core, realm, e.agent_id))
            (void)sink.try_send(frontend::TurnCancelled{});
    }));
    return tickets;
}

}  // namespace quorvel::harness::feed
