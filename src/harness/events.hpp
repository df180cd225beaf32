// Harness notifications about agents and their session logs, and their typed subscriptions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kernel/session/event.hpp"
#include "plexus/event.hpp"

namespace quorvel::harness {

enum class AgentStatus : std::uint8_t { Idle = 0, Working = 1, Stopping = 2 };
std::string_view agent_status_name(AgentStatus status);

struct AgentNote {
    std::string session_id;
    std::optional<std::string> parent_session_id;
    std::uint64_t id = 0;
    AgentStatus status = AgentStatus::Idle;
    bool operator==(const AgentNote&) const = default;
};

// Published in the creator's realm after the registry insert; a handler may refuse the agent.
struct AgentCreated {
    std::uint64_t id = 0;
};
// Published in the removed agent's realm after its world was withdrawn.
struct AgentWorldChanged {
    AgentNote note;
};
// Published in the agent's realm on a real change, under the agent's transition lock.
struct AgentStatusChanged {
    AgentNote note;
};
// Published in the agent's realm after an inbox append.
struct InboxChanged {
    std::uint64_t id = 0;
};
// Published once per commit, after the log lock is released.
struct EventCommitted {
    const std::string& session_id;
    const kernel::session::SessionEvent& event;
    std::uint64_t seq = 0;
    std::uint64_t ts = 0;
};

namespace event {

namespace detail {
template <typename E>
std::uint64_t subscribe_normal(const plexus::Context& ctx, plexus::event::Notify<E> handler) {
    return plexus::event::subscribe(ctx.core().bus, plexus::type_key<E>(), ctx.realm(),
                                    plexus::Priority::normal,
                                    std::make_shared<plexus::event::Notify<E>>(std::move(handler)),
                                    plexus::type_key<plexus::event::Notify<E>>());
}
}  // namespace detail

#define QUORVEL_HARNESS_SUBSCRIPTION(subscribe_name, defer_name, Event)                              \
    inline std::uint64_t subscribe_name(const plexus::Context& ctx, plexus::event::Notify<Event> h) { \
        return detail::subscribe_normal<Event>(ctx, std::move(h));                                    \
    }                                                                                                 \
    inline plexus::LedgerTicket defer_name(const plexus::Context& ctx, std::uint64_t id) {            \
        return plexus::event::defer_unsubscribe<Event>(ctx, id);                                      \
    }

QUORVEL_HARNESS_SUBSCRIPTION(subscribe_agent_created, defer_unsubscribe_agent_created, AgentCreated)
QUORVEL_HARNESS_SUBSCRIPTION(subscribe_agent_world, defer_unsubscribe_agent_world, AgentWorldChanged)
QUORVEL_HARNESS_SUBSCRIPTION(subscribe_agent_status, defer_unsubscribe_agent_status, AgentStatusChanged)
QUORVEL_HARNESS_SUBSCRIPTION(on_session_commit, defer_unsubscribe_session_commit, EventCommitted)
QUORVEL_HARNESS_SUBSCRIPTION(subscribe_inbox_changed, defer_unsubscribe_inbox_changed, InboxChanged)

#undef QUORVEL_HARNESS_SUBSCRIPTION

}  // namespace event

}  // namespace quorvel::harness
