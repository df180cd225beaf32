// The feed: what a front end sees of the agents it follows, on one unbounded channel.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "base/async/channel.hpp"
#include "base/async/oneshot.hpp"
#include "base/guarded.hpp"
#include "harness/agent.hpp"
#include "harness/commands.hpp"
#include "harness/describe.hpp"
#include "harness/frontend.hpp"
#include "plexus/context.hpp"

namespace quorvel::harness {

// The feed speaks the front-end link's events.
using FeedMessage = frontend::FrontEndEvent;

// Requests sent to a front end that wait for its answer, by the name of the agent they concern.
using PendingRequests = Guarded<std::map<std::string, async::OneshotSender<FeedMessage>>>;

struct FeedSubscription {
    bool attached = false;
    std::uint64_t sent_through = 0;
    std::set<std::string> followers;
    std::weak_ptr<const Session> session;  // the followed log, once attached
};

class Feed {
public:
    explicit Feed(async::Sender<FeedMessage> sink) : sink(std::move(sink)) {}

    async::Sender<FeedMessage> sink;
    Guarded<std::unordered_map<std::string, FeedSubscription>> subscriptions{"subscriptions poisoned"};
    Guarded<std::shared_ptr<AgentRegistry>> registry{"subscriptions poisoned"};  // kept by start
};

namespace feed {

// Subscribes the feed's handlers in the context's realm; each is removed with the context's fiber.
std::vector<plexus::LedgerTicket> start(const std::shared_ptr<Feed>& feed, const plexus::Context& ctx);
// Pushes the agent loop's input notifications of agents that a pending request names: input
// taken into a turn as `TurnStarted`, input given back to the inbox as `TurnCancelled`. The
// subscriptions are removed with the context's fiber.
std::vector<plexus::LedgerTicket> attach_agent_status(std::shared_ptr<PendingRequests> pending,
                                                      const plexus::Context& ctx, async::Sender<FeedMessage> sink);
// Adds a detached subscription for the session (the agent handle's step); false when present.
bool add_subscription(Feed& feed, const std::string& session_id);
void attach(Feed& feed, const std::string& session_id, const Agent& agent, const AgentRegistry* registry);
void attach_or_replay(Feed& feed, const std::string& session_id, const Agent& agent, const AgentRegistry* registry);
void unsubscribe(Feed& feed, const std::string& session_id);
// Follows the live agent from sequence number `from` on: a fresh entry under its name, replacing
// an earlier one, attached at once (description, status, children, then the events from `from`).
void watch(Feed& feed, const Agent& agent, std::uint64_t from);
// The records whose sequence number is at least `from`, in their order.
std::vector<LogRecord> events_after(const std::vector<LogRecord>& events, std::uint64_t from);
void reply_turn(const std::optional<std::string>& target, async::Sender<FeedMessage>& sink,
                std::optional<std::uint64_t> turn);
void reply_value(const std::optional<std::string>& target, async::Sender<FeedMessage>& sink,
                 frontend::HandleError value);
// Runs a resolved command and reports its end to the front end as kind 6; yields the command's result.
async::Task<CommandResult> run_command(AgentRef agent, CommandHandle command, std::string input,
                                       async::Sender<FeedMessage> sink, std::optional<std::string> run_id,
                                       frontend::Images images = {});

}  // namespace feed

namespace commands {
// Resolves the command for the named agent, then runs it through `feed::run_command`; a resolution
// failure is returned unchanged and reports nothing.
async::Task<CommandResult> run_named(plexus::Context ctx, std::string agent_name, std::string command_name,
                                     std::string input, async::Sender<FeedMessage> sink,
                                     std::optional<std::string> run_id = std::nullopt);
}  // namespace commands

namespace handle {
bool forget_forwarded(Guarded<std::set<std::string>>& forwarded, const std::string& key);
}  // namespace handle

}  // namespace quorvel::harness
