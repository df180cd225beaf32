// Agent status, cancellation, delivery and the inbox, and the registry lookups.
#include "harness/agent.hpp"

#include <exception>

#include "base/log.hpp"
#include "harness/detail/agent_access.hpp"
#include "harness/seams.hpp"
#include "plexus/core.hpp"
#include "plexus/event.hpp"

namespace quorvel::harness {

namespace ev = kernel::session::ev;

// Implements the operations on an agent's guarded state, which they reach through `AgentAccess`. A
// status change takes the transition lock, writes the status cell and then publishes the event, so
// events leave in the order of the changes. Input waits in one inbox that holds deliveries and
// messages in arrival order; a step takes from its front, and a delivery to an idle agent goes to
// the session log instead. Interruptions use two atomic flags next to the cancel token, and the
// order in which flag, token and status are written matters. The lookups read the registry under
// its read lock and hand out shared handles.
std::string_view agent_status_name(AgentStatus status) {
    switch (status) {
        case AgentStatus::Idle: return "Idle";
        case AgentStatus::Working: return "Working";
        case AgentStatus::Stopping: return "Stopping";
    }
    return "Idle";
}

Agent::Agent(plexus::Context context, std::shared_ptr<Session> session, std::uint64_t id,
             std::optional<std::string> parent, std::uint64_t inherited, bool persist)
    : parent_(std::move(parent)), context_(std::move(context)), session_(std::move(session)), id_(id),
      inherited_(inherited), persist_(persist) {}

namespace agent {

namespace {

void publish_status(const Agent& agent, AgentStatus status) {
    AgentNote n = note(agent);
    // The event carries the status the caller has just set, not whatever `note` read from the
    // cell.
    n.status = status;
    // Published under the agent's transition lock: a listener that throws must not leave with
    // it, or the lock is poisoned and the agent's next status change ends the process.
    try {
        plexus::event::emit(agent.context(), AgentStatusChanged{std::move(n)});
    } catch (const std::exception& e) {
        QV_ERROR("quorvel_harness::agent", "a status listener failed", {"agent", agent.name()}, {"error", e.what()});
    } catch (...) {
        QV_ERROR("quorvel_harness::agent", "a status listener failed", {"agent", agent.name()},
                 {"error", "unknown exception"});
    }
}

void publish_inbox(const Agent& agent) { plexus::event::emit(agent.context(), InboxChanged{agent.id()}); }

}  // namespace

AgentNote note(const Agent& agent) {
    return AgentNote{agent.name(), agent.parent_session_id(), agent.id(), status(agent)};
}

// The returned handle shares ownership, so the agent outlives the read lock and even its removal
// from the registry.
AgentRef registry_get(const AgentRegistry& registry, std::uint64_t id) {
    auto agents = registry.agents.read();
    auto it = agents->find(id);
    return it == agents->end() ? nullptr : it->second;
}

// A snapshot in ascending id order, which callers can walk without holding the registry lock.
std::vector<AgentRef> registry_list(const AgentRegistry& registry) {
    auto agents = registry.agents.read();
    std::vector<AgentRef> list;
    list.reserve(agents->size());
    for (const auto& [id, handle] : *agents) list.push_back(handle);
    return list;
}

// An agent's name is its session id. If two registered agents share one, the lower id is found, as
// the map is ordered by id.
AgentRef find_agent(const AgentRegistry& registry, std::string_view name) {
    auto agents = registry.agents.read();
    for (const auto& [id, handle] : *agents)
        if (handle->name() == name) return handle;
    return nullptr;
}

AgentRef find_by_name(plexus::PlexusCore& core, plexus::RealmId realm, std::string_view name) {
    auto registry = service::lookup_agents(core, realm);
    return registry ? find_agent(*registry, name) : nullptr;
}

// Matches the realm exactly; `lookup_realm_agent` is the one that also tries the realms above.
AgentRef realm_owner(plexus::PlexusCore& core, plexus::RealmId realm) {
    auto registry = service::lookup_agents(core, realm);
    if (!registry) return nullptr;
    auto agents = registry->agents.read();
    for (const auto& [id, handle] : *agents)
        if (handle->context().realm() == realm) return handle;
    return nullptr;
}

AgentRef current_realm_agent(const plexus::Context& ctx) {
    plexus::Context current = plexus::context::current_or(ctx);
    auto registry = service::lookup_agents(current.core(), current.realm());
    if (!registry) return nullptr;
    if (AgentRef owner = realm_owner(current.core(), current.realm())) {
        // A parent that is no longer registered yields null; the child is not returned in its
        // place.
        if (const auto& parent = owner->parent_session_id()) return find_agent(*registry, *parent);
        return owner;
    }
    // The list is in id order, so the parentless agent with the lowest id is chosen.
    for (const AgentRef& agent : registry_list(*registry))
        if (!agent->parent_session_id()) return agent;
    return nullptr;
}

AgentRef lookup_realm_agent(const plexus::Context& ctx) {
    auto registry = service::lookup_agents(ctx.core(), ctx.realm());
    if (!registry) return nullptr;
    const std::vector<AgentRef> agents = registry_list(*registry);
    AgentRef found;
    plexus::walk_realm_chain(*ctx.core().realms, ctx.realm(), [&](plexus::RealmId at) {
        for (const AgentRef& agent : agents) {
            if (agent->context().realm() != at) continue;
            found = agent;
            return true;
        }
        return false;
    });
    // Reached when no agent owns a realm on the chain; with two or more registered the choice
    // would be arbitrary, so the result stays null.
    if (!found && agents.size() == 1) found = agents.front();
    return found;
}

std::optional<std::string> asker_name(const plexus::Context& ctx) {
    plexus::Context current = plexus::context::current_or(ctx);
    AgentRef owner = realm_owner(current.core(), current.realm());
    if (!owner || !owner->parent_session_id()) return std::nullopt;
    const std::string& name = owner->name();
    // For "run/7/fix", `rfind` gives 5 and the result is "fix". Without a slash it gives `npos`,
    // and adding 1 wraps to 0, so the whole name is returned.
    return name.substr(name.rfind('/') + 1);
}

AgentStatus status(const Agent& agent) { return *AgentAccess::status(agent).read(); }

Result<Guarded<std::monostate>::Lock> lock_task_specs(Agent& agent) { return AgentAccess::task_specs(agent).try_lock(); }

// The transition lock is held until the event is out, which keeps two changes from publishing in
// the wrong order. The status lock ends earlier, so a listener can call `status`. Setting the
// status already in place publishes nothing.
void set_status(Agent& agent, AgentStatus next) {
    auto transition = AgentAccess::transition(agent).lock();
    {
        auto current = AgentAccess::status(agent).write();
        if (*current == next) return;
        *current = next;
    }
    publish_status(agent, next);
}

// Returns false for an idle agent and leaves its token alone. An agent already `Stopping` gets no
// second event, but its token is cancelled again and the result is true.
bool cancel(Agent& agent) {
    if (status(agent) == AgentStatus::Idle) return false;
    {
        auto transition = AgentAccess::transition(agent).lock();
        bool changed = false;
        {
            auto current = AgentAccess::status(agent).write();
            if (*current == AgentStatus::Working) {
                *current = AgentStatus::Stopping;
                changed = true;
            }
        }
        if (changed) publish_status(agent, AgentStatus::Stopping);
    }
    // Runs after the transition lock is released, so code that reacts to the cancel can take that
    // lock to change the status. A read lock is enough, since only replacing the token needs the
    // write lock.
    AgentAccess::cancel_token(agent).read()->cancel();
    return true;
}

void interrupt(Agent& agent) {
    // The flag is set before the cancel, so a turn that notices the cancel already finds it
    // through `take_interruption`. An agent that is `Stopping` keeps the kind of cancel it has.
    if (status(agent) == AgentStatus::Working) AgentAccess::cancel_requested(agent).store(true);
    cancel(agent);
}

async::CancelToken cancel_token(const Agent& agent) { return *AgentAccess::cancel_token(agent).read(); }
bool is_cancelled(const Agent& agent) { return AgentAccess::cancel_token(agent).read()->is_cancelled(); }

void reset_cancel(Agent& agent) {
    *AgentAccess::cancel_token(agent).write() = async::CancelToken();
    set_status(agent, AgentStatus::Idle);
}

// The new token must be in place before the status becomes `Working`. In the reverse order, a
// cancel arriving between the two steps would hit the old token and be lost to this turn.
void begin_turn(Agent& agent) {
    AgentAccess::cancel_requested(agent).store(false);
    *AgentAccess::cancel_token(agent).write() = async::CancelToken();
    set_status(agent, AgentStatus::Working);
    // Mirrors `interrupt_once_working`: here the status is written and then the flag is read,
    // there the flag is written and then the status is read. At least one side therefore sees the
    // other, and `exchange` lets just one of them act.
    if (AgentAccess::pending_interrupt(agent).exchange(false)) interrupt(agent);
}

bool take_interruption(Agent& agent) { return AgentAccess::cancel_requested(agent).exchange(false); }
void mark_interruption(Agent& agent) { AgentAccess::cancel_requested(agent).store(true); }

void clear_interruptions(Agent& agent) {
    AgentAccess::cancel_requested(agent).store(false);
    AgentAccess::pending_interrupt(agent).store(false);
}

void interrupt_once_working(Agent& agent) {
    AgentAccess::pending_interrupt(agent).store(true);
    // While the agent is idle the flag stays set for `begin_turn` to find.
    if (status(agent) != AgentStatus::Idle && AgentAccess::pending_interrupt(agent).exchange(false)) interrupt(agent);
}

void attach_runner_queue(Agent& agent, std::shared_ptr<frontend::RunnerQueue> queue) {
    *AgentAccess::message_slot(agent).lock() = std::move(queue);
}

void detach_runner_queue(Agent& agent, const std::shared_ptr<frontend::RunnerQueue>& queue) {
    auto slot = AgentAccess::message_slot(agent).lock();
    if (*slot == queue) slot->reset();
}

// `create` takes the stored error right after emitting `AgentCreated`, so a refusal has to arrive
// while that event is handled.
void refuse(Agent& agent, Error error) {
    auto slot = AgentAccess::creation_error(agent).lock();
    if (!*slot) *slot = std::move(error);
}

void deliver(Agent& agent, std::string text, InjectionOrigin origin) {
    {
        // Held across both the check and the commit: `set_status` needs the same lock, so no turn
        // can start between seeing `Idle` and writing the log.
        auto transition = AgentAccess::transition(agent).lock();
        if (status(agent) == AgentStatus::Idle) {
            Session& session = *agent.session();
            session::commit(agent.context().core(), agent.context().realm(), session,
                            ev::Injected{session.turn(), std::move(text), std::move(origin)});
            return;
        }
    }
    // Text and origin are still intact here, because they are moved from only in the branch that
    // returns.
    queue_delivery(agent, std::move(text), std::move(origin));
}

void queue_delivery(Agent& agent, std::string text, InjectionOrigin origin) {
    // The lock is a temporary that ends with this statement, so inbox listeners run without it and
    // can read the inbox.
    AgentAccess::inbox(agent).lock()->push_back(Delivery{std::move(text), std::move(origin)});
    publish_inbox(agent);
}

void send(Agent& agent, std::string text) { queue_message(agent, InboxMessage{std::move(text), {}, {}, {}, FromPerson{}}); }

void queue_message(Agent& agent, InboxMessage message) {
    AgentAccess::inbox(agent).lock()->push_back(std::move(message));
    publish_inbox(agent);
}

void push_inbox_entry(Agent& agent, InboxMessage message) {
    AgentAccess::inbox(agent).lock()->push_back(std::move(message));
}

void queue_with_context(Agent& agent, Delivery context, InboxMessage message) {
    {
        // One lock covers both pushes, so no step can run off with the context alone. The context
        // goes first because `take_step_input` stops after a message.
        auto inbox = AgentAccess::inbox(agent).lock();
        inbox->push_back(std::move(context));
        inbox->push_back(std::move(message));
    }
    publish_inbox(agent);
}

// Counts messages only; an inbox holding nothing but deliveries has nothing pending.
bool inbox_has_pending(Agent& agent) {
    auto inbox = AgentAccess::inbox(agent).lock();
    for (const InboxEntry& entry : *inbox)
        if (std::holds_alternative<InboxMessage>(entry)) return true;
    return false;
}

// Returns one reply target per message taken, in order, empty where the message named none. Only
// messages from agents and named senders are passed to `deliver`; deliveries already queued keep
// their order.
std::vector<std::optional<std::string>> take_messages(Agent& agent) {
    std::vector<InboxMessage> taken;
    {
        // The messages are collected first and delivered after this lock ends, since `deliver` may
        // queue into the same inbox and lock it again.
        auto inbox = AgentAccess::inbox(agent).lock();
        std::deque<InboxEntry> kept;
        for (InboxEntry& entry : *inbox) {
            if (auto* message = std::get_if<InboxMessage>(&entry)) taken.push_back(std::move(*message));
            else kept.push_back(std::move(entry));
        }
        *inbox = std::move(kept);
    }
    std::vector<std::optional<std::string>> targets;
    for (InboxMessage& message : taken) {
        targets.push_back(message.reply_to);
        if (const auto* from = std::get_if<FromAgent>(&message.sender)) {
            // Fallback label, such as "agent-7" for id 7, used when the peer is no longer
            // registered.
            std::string sender = "agent-" + std::to_string(from->id);
            auto registry = service::lookup_agents(agent.context().core(), agent.context().realm());
            if (registry)
                if (auto peer = registry_get(*registry, from->id)) sender = peer->name();
            deliver(agent, std::move(message.text), InjectionOrigin::peer(std::move(sender), /*outside=*/false));
        } else if (const auto* named = std::get_if<FromNamed>(&message.sender)) {
            deliver(agent, std::move(message.text), InjectionOrigin::peer(named->name, /*outside=*/true));
        }
    }
    return targets;
}

// With D for a delivery and M for a message, [D1, D2, M1, D3, M2] yields D1, D2, M1 and leaves D3,
// M2. Without a message every delivery is taken.
std::vector<InboxEntry> take_step_input(Agent& agent) {
    std::vector<InboxEntry> taken;
    auto inbox = AgentAccess::inbox(agent).lock();
    while (!inbox->empty()) {
        taken.push_back(std::move(inbox->front()));
        inbox->pop_front();
        if (std::holds_alternative<InboxMessage>(taken.back())) break;
    }
    return taken;
}

void requeue_front(Agent& agent, std::vector<InboxEntry> taken) {
    {
        auto inbox = AgentAccess::inbox(agent).lock();
        // Pushing in reverse restores the order: taken [D1, M1] before a waiting [M2] pushes M1,
        // then D1, giving [D1, M1, M2].
        for (auto it = taken.rbegin(); it != taken.rend(); ++it) inbox->push_front(std::move(*it));
    }
    publish_inbox(agent);
}

std::size_t inbox_len(Agent& agent) { return AgentAccess::inbox(agent).lock()->size(); }

std::vector<Delivery> take_deliveries_from(Agent& agent, std::size_t from) {
    std::vector<Delivery> taken;
    auto inbox = AgentAccess::inbox(agent).lock();
    // The start is clamped to the size, and the index advances only past messages, as an erase
    // slides the next entry into place. From position 1, [D1, M1, D2, D3] gives up D2 and D3 and
    // keeps [D1, M1].
    for (std::size_t i = std::min(from, inbox->size()); i < inbox->size();) {
        if (auto* d = std::get_if<Delivery>(&(*inbox)[i])) {
            taken.push_back(std::move(*d));
            inbox->erase(inbox->begin() + static_cast<std::ptrdiff_t>(i));
        } else {
            ++i;
        }
    }
    return taken;
}

}  // namespace agent

}  // namespace quorvel::harness
