// Per-agent state of a policy row: which agents still exist.
#include "harness/plugins/agent_state.hpp"

#include "harness/agent.hpp"
#include "harness/seams.hpp"

namespace quorvel::harness::agent_state {

std::optional<std::set<std::string, std::less<>>> live_agents(const plexus::Context& ctx) {
    std::shared_ptr<AgentRegistry> registry = service::lookup_agents(ctx.core(), ctx.realm());
    if (!registry) return std::nullopt;
    std::set<std::string, std::less<>> names;
    for (const AgentRef& agent : agent::registry_list(*registry)) names.insert(agent->name());
    return names;
}

}  // namespace quorvel::harness::agent_state
