// The feed: what a front end sees of the agents it follows, on one unbounded channel.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "base/async/channel.hpp"
#include "base/guarded.hpp"
#include "harness/agent.hpp"
#include "harness/commands.hpp"
#include "harness/describe.hpp"
#include "plexus/context.hpp"

namespace quorvel::harness {

struct TurnReply {  // kind 1
    std::string target;
    std::optional<std::uint64_t> turn;
    bool flag = false;
};
struct ValueReply {  // kind 2
    std::string target;
    CommandResult value;
};
struct RecordMessage {  // kind 3
    std::string session_id;
    LogRecord record;
};
struct Described {  // kind 4
    AgentDescription description;
};
struct ChildAnnounced {  // kind 5
    AgentDescription description;
};
struct ChildGone {  // kind 7
    std::string session_id;
};
struct StatusMessage {  // kind 8
    std::string session_id;
    AgentStatus status = AgentStatus::Idle;
};
using FeedMessage =
    std::variant<TurnReply, ValueReply, RecordMessage, Described, ChildAnnounced, ChildGone, StatusMessage>;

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
// Adds a detached subscription for the session (the agent handle's step); false when present.
bool add_subscription(Feed& feed, const std::string& session_id);
void attach(Feed& feed, const std::string& session_id, const Agent& agent, const AgentRegistry* registry);
void attach_or_replay(Feed& feed, const std::string& session_id, const Agent& agent, const AgentRegistry* registry);
void unsubscribe(Feed& feed, const std::string& session_id);
void reply_turn(const std::optional<std::string>& target, async::Sender<FeedMessage>& sink,
                std::optional<std::uint64_t> turn);
void reply_value(const std::optional<std::string>& target, async::Sender<FeedMessage>& sink, CommandResult value);

}  // namespace feed

namespace handle {
bool forget_forwarded(Guarded<std::set<std::string>>& forwarded, const std::string& key);
}  // namespace handle

}  // namespace quorvel::harness
