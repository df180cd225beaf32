// Agents: one conversation each, with its own realm, session log, inbox, status and cancel token.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/async/cancel.hpp"
#include "base/async/task.hpp"
#include "base/guarded.hpp"
#include "base/result.hpp"
#include "base/rw_guarded.hpp"
#include "harness/events.hpp"
#include "harness/session.hpp"
#include "kernel/message.hpp"
#include "plexus/context.hpp"
#include "plexus/fiber.hpp"
#include "plexus/seams.hpp"

namespace quorvel::harness {

namespace frontend {
struct RunnerQueue;
}

using kernel::session::InjectionOrigin;

struct FromPerson {
    bool operator==(const FromPerson&) const = default;
};
struct FromAgent {
    std::uint64_t id = 0;
    bool operator==(const FromAgent&) const = default;
};
struct FromNamed {
    std::string name;
    bool operator==(const FromNamed&) const = default;
};
struct ContinuationMarker {
    bool operator==(const ContinuationMarker&) const = default;
};
struct NudgeMarker {
    bool operator==(const NudgeMarker&) const = default;
};
using Sender = std::variant<FromPerson, FromAgent, FromNamed, ContinuationMarker, NudgeMarker>;

struct Delivery {
    std::string text;
    InjectionOrigin origin;
};
struct InboxMessage {
    std::string text;
    std::vector<kernel::ImageContent> images;
    std::optional<std::string> reply_to;
    std::optional<std::string> extra;  // the front ends' structured field
    Sender sender = FromPerson{};
};
using InboxEntry = std::variant<Delivery, InboxMessage>;

class Agent {
public:
    Agent(plexus::Context context, std::shared_ptr<Session> session, std::uint64_t id,
          std::optional<std::string> parent, std::uint64_t inherited, bool persist);
    Agent(const Agent&) = delete;
    Agent& operator=(const Agent&) = delete;

    const std::optional<std::string>& parent_session_id() const { return parent_; }
    const plexus::Context& context() const { return context_; }
    const std::shared_ptr<Session>& session() const { return session_; }
    const std::string& name() const { return session_->id(); }
    std::uint64_t id() const { return id_; }
    std::uint64_t inherited() const { return inherited_; }
    bool persist() const { return persist_; }

private:
    // Guarded state, changed only through the `agent::` operations.
    friend struct AgentAccess;
    std::atomic<bool> cancel_requested_{false};  // the cancel is an interruption the turn reports
    std::atomic<bool> pending_interrupt_{false};  // to interrupt once the turn marks the agent working
    Guarded<std::deque<InboxEntry>> inbox_{"inbox poisoned"};
    Guarded<std::vector<plexus::LedgerTicket>> world_{"agent world poisoned"};
    Guarded<std::optional<Error>> creation_error_{"creation error poisoned"};
    quorvel::RwGuarded<async::CancelToken> cancel_token_{"cancel token poisoned"};
    quorvel::RwGuarded<AgentStatus> status_{"agent status poisoned", AgentStatus::Idle};
    Guarded<std::monostate> transition_{"agent status poisoned"};
    Guarded<std::monostate> task_specs_{"task specifications poisoned"};
    // The runner's message queue while a runner drives this agent.
    Guarded<std::shared_ptr<frontend::RunnerQueue>> message_slot_{"agent commands poisoned"};

    std::optional<std::string> parent_;
    plexus::Context context_;
    std::shared_ptr<Session> session_;
    std::uint64_t id_;
    std::uint64_t inherited_;
    bool persist_;
};

using AgentRef = std::shared_ptr<Agent>;

class AgentRegistry {
public:
    std::atomic<std::uint64_t> next_id{0};
    quorvel::RwGuarded<std::map<std::uint64_t, AgentRef>> agents{"agent registry poisoned"};
};

using InitHook = std::function<Result<std::vector<plexus::LedgerTicket>>(const plexus::Context&)>;

struct AgentSpec {
    std::vector<LogRecord> seeds;
    std::optional<std::string> session_id;
    std::optional<std::filesystem::path> working_dir;
    std::optional<std::string> parent_session_id;
    std::uint64_t inherited = 0;
    bool resume = false;
    bool persist = false;
    InitHook init;
};

// Builds the `fs` service for a working directory.
using WorldFactory = std::function<Result<std::shared_ptr<plexus::World>>(const std::filesystem::path&)>;

namespace agent {

AgentNote note(const Agent& agent);

AgentRef registry_get(const AgentRegistry& registry, std::uint64_t id);
std::vector<AgentRef> registry_list(const AgentRegistry& registry);
AgentRef find_agent(const AgentRegistry& registry, std::string_view name);
AgentRef find_by_name(plexus::PlexusCore& core, plexus::RealmId realm, std::string_view name);
// The live agent whose own realm is `realm`, or null.
AgentRef realm_owner(plexus::PlexusCore& core, plexus::RealmId realm);
// The agent whose session records a question asked from the current task: the owner of the
// current realm, or its parent when it has one; with no owner, the first registered agent
// without a parent. Null when no `agents` seam is visible or no agent qualifies.
AgentRef current_realm_agent(const plexus::Context& ctx);
// The agent owning the context's realm or the nearest realm above it; with none, the only
// registered agent when exactly one is registered.
AgentRef lookup_realm_agent(const plexus::Context& ctx);
// When the owner of the current realm has a parent: the last '/'-separated segment of its name.
std::optional<std::string> asker_name(const plexus::Context& ctx);

// The default `fs` service: the local filesystem rooted at the directory.
Result<std::shared_ptr<plexus::World>> local_world(const std::filesystem::path& root);

// Creates the agent in a child realm of `creator`. A spec with a working directory gets
// `make_world`'s world, or the local one when none is given.
async::Task<Result<AgentRef>> create(AgentSpec spec, std::shared_ptr<AgentRegistry> registry,
                                        plexus::Context creator, WorldFactory make_world = {});
AgentRef remove(AgentRegistry& registry, std::uint64_t id);
std::string new_session_id();
// What the tree's own agent is created from: the `session-defaults` service's seeds, id and
// resume flag, or empty defaults when no such service is visible.
AgentSpec spec_from_session_defaults(const plexus::Context& ctx);

AgentStatus status(const Agent& agent);
void set_status(Agent& agent, AgentStatus status);
// Held by whoever changes the agent's pinned task specifications, from its status check to its
// commit, so that two changes never interleave.
Result<Guarded<std::monostate>::Lock> lock_task_specs(Agent& agent);
bool cancel(Agent& agent);
// Cancels, and when the agent works marks the cancel as an interruption its turn reports.
void interrupt(Agent& agent);
async::CancelToken cancel_token(const Agent& agent);
bool is_cancelled(const Agent& agent);
void reset_cancel(Agent& agent);

// A turn's start: a fresh cancel token, no interruption yet, status `Working`; an interruption
// asked for before the turn got here (`interrupt_once_working`) is carried out now.
void begin_turn(Agent& agent);
// Whether the turn's cancel was an interruption; answered once.
bool take_interruption(Agent& agent);
// Marks the running turn's coming cancel as an interruption.
void mark_interruption(Agent& agent);
// Forgets the interruption requests of a turn that is over.
void clear_interruptions(Agent& agent);
// Interrupts the agent if it works, else as soon as a starting turn marks it working. Whichever
// of the two sides takes the request first carries it out, so it is neither lost nor carried
// to a later turn.
void interrupt_once_working(Agent& agent);

// An `AgentCreated` handler's refusal: the first one wins.
void refuse(Agent& agent, Error error);

// The runner that drives the agent takes its message queue's place, and gives it up only if
// still its own.
void attach_runner_queue(Agent& agent, std::shared_ptr<frontend::RunnerQueue> queue);
void detach_runner_queue(Agent& agent, const std::shared_ptr<frontend::RunnerQueue>& queue);

void deliver(Agent& agent, std::string text, InjectionOrigin origin);
void queue_delivery(Agent& agent, std::string text, InjectionOrigin origin);
void send(Agent& agent, std::string text);
void queue_message(Agent& agent, InboxMessage message);
// Appends to the inbox without an inbox event: for input queued from inside the agent's own
// running turn, which takes it before it ends.
void push_inbox_entry(Agent& agent, InboxMessage message);
// Queues the delivery and the message together, so one step takes both.
void queue_with_context(Agent& agent, Delivery context, InboxMessage message);
bool inbox_has_pending(Agent& agent);
std::vector<std::optional<std::string>> take_messages(Agent& agent);
// What a step takes from the inbox: the deliveries at its front and the message after them, if
// any (that message last).
std::vector<InboxEntry> take_step_input(Agent& agent);
// Puts taken entries back at the inbox's front as they were, ahead of newer input.
void requeue_front(Agent& agent, std::vector<InboxEntry> taken);
std::size_t inbox_len(Agent& agent);
// Takes the deliveries from position `from` of the inbox on, leaving its messages in place.
std::vector<Delivery> take_deliveries_from(Agent& agent, std::size_t from);

}  // namespace agent

}  // namespace quorvel::harness
