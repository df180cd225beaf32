// Which agent a conversation mutation may carry along: the runtime's root agent, when its own log
// reaches the new conversation by rewind and compaction events alone.
#include <algorithm>
#include <variant>

#include "capabilities/session/reconcile.hpp"
#include "coding/runtime/runtime_state.hpp"
#include "coding/runtime/session_mutation.hpp"
#include "harness/agent.hpp"
#include "harness/seams.hpp"
#include "harness/session.hpp"

namespace quorvel::coding::runtime {

// Plans the events that would take the agent's own log to `target`, then checks their kinds.
// `all_of` is true for an empty plan, so an agent already at `target` qualifies, while one event
// of another kind is enough to refuse.
bool agent_log_can_follow(const harness::Agent& agent, const std::vector<kernel::Message>& target) {
    const auto planned =
        capabilities::session::reconcile_events(harness::session::log_events(*agent.session()), target);
    return std::all_of(planned.begin(), planned.end(), [](const kernel::session::SessionEvent& event) {
        return std::holds_alternative<kernel::session::ev::Rewound>(event) ||
               std::holds_alternative<kernel::session::ev::Compacted>(event);
    });
}

std::shared_ptr<harness::Agent> main_agent(const RuntimeState& state) {
    if (!state.app || !state.app->core) return nullptr;
    auto registry = harness::service::lookup_agents(*state.app->core, plexus::kRootRealm);
    // A failed lookup gives the same null as having no harness or no parentless agent, so callers
    // cannot tell these cases apart.
    if (!registry) return nullptr;
    for (const harness::AgentRef& agent : harness::agent::registry_list(*registry)) {
        if (!agent->parent_session_id()) return agent;
    }
    return nullptr;
}

MutationBinding mutation_binding(RuntimeState& state) {
    // `memory` is bound by reference, so assigning through the binding replaces the runtime's own
    // snapshot. The state, its parts and its clock must outlive the binding.
    return MutationBinding{state.parts->session, state.in_memory_conversation, *state.clock};
}

}  // namespace quorvel::coding::runtime
