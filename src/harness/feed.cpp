// The feed: attaching, replaying and forwarding what happens to followed agents.
#include "harness/feed.hpp"

#include "harness/events.hpp"
#include "harness/seams.hpp"
#include "plexus/core.hpp"
#include "plexus/event.hpp"

namespace quorvel::harness {

namespace feed {

namespace {

using Subscriptions = std::unordered_map<std::string, FeedSubscription>;

// The result is ignored, so a message the sink does not take is not retried. Senders of log
// records move the mark first, so a later replay does not repeat it either.
void send(Feed& feed, FeedMessage message) { (void)feed.sink.try_send(std::move(message)); }

// The insert into `followers` decides: a child already there is not announced twice, even when
// both the creation handler and an attach find it.
void announce(Feed& feed, FeedSubscription& sub, const Agent& child) {
    if (!sub.followers.insert(child.name()).second) return;
    send(feed, frontend::FeedChildAdded{agent::describe(child)});
    send(feed, frontend::FeedStatus{child.name(), agent::status(child)});
}

void replay(Feed& feed, const std::string& session_id, FeedSubscription& sub, const Session& session) {
    for (LogRecord& record : session::events_since(session, sub.sent_through)) {
        // The mark moves with each record, so on_commit drops the event of a commit that was
        // already replayed here.
        sub.sent_through = record.seq;
        send(feed, frontend::FeedEvent{session_id, std::move(record)});
    }
}

// The caller holds the subscriptions lock, so no live commit can slip in between. The receiver
// gets the description and status first, then the children, then the log from the mark onwards.
void attach_locked(Feed& feed, const std::string& session_id, FeedSubscription& sub, const Agent& agent,
                   const AgentRegistry* registry) {
    sub.attached = true;
    sub.session = agent.session();
    send(feed, frontend::FeedAttached{agent::describe(agent)});
    send(feed, frontend::FeedStatus{session_id, agent::status(agent)});
    if (registry)
        for (const AgentRef& child : agent::registry_list(*registry))
            if (child->parent_session_id() == session_id) announce(feed, sub, *child);
    replay(feed, session_id, sub, *agent.session());
}

// Only the first call sends the full attach sequence. Later calls point at the agent's present
// session and send what lies past the mark, which makes repeated calls harmless.
void attach_or_replay_locked(Feed& feed, const std::string& session_id, FeedSubscription& sub, const Agent& agent,
                             const AgentRegistry* registry) {
    if (!sub.attached) return attach_locked(feed, session_id, sub, agent, registry);
    sub.session = agent.session();  // an agent of that name created again keeps a log of its own
    replay(feed, session_id, sub, *agent.session());
}

void on_commit(Feed& feed, const EventCommitted& e) {
    auto subs = feed.subscriptions.lock();
    auto it = subs->find(e.session_id);
    // The mark filters duplicates and late arrivals. With the mark at 4 and event 7 arriving, 5
    // and 6 are taken from the log, then 7 is sent; when the events for 5 and 6 arrive they are
    // below the mark and dropped.
    if (it == subs->end() || !it->second.attached || e.seq <= it->second.sent_through) return;
    FeedSubscription& sub = it->second;
    // Commits racing on one session may publish out of order; records between the mark and this
    // one are already in the log, so they are sent from there rather than lost.
    if (e.seq > sub.sent_through + 1) {
        // The subscription does not keep the session alive. If it is gone, the gap is skipped and
        // just the event itself is sent.
        if (auto session = sub.session.lock()) {
            for (LogRecord& record : session::events_between(*session, sub.sent_through, e.seq - 1)) {
                sub.sent_through = record.seq;
                send(feed, frontend::FeedEvent{e.session_id, std::move(record)});
            }
        }
    }
    sub.sent_through = e.seq;
    send(feed, frontend::FeedEvent{e.session_id, LogRecord{e.event, e.seq, e.ts}});
}

}  // namespace

// The returned tickets stand for the subscriptions made here. Handlers hold the feed weakly, so
// they do not extend its life and do nothing once it is gone.
std::vector<plexus::LedgerTicket> start(const std::shared_ptr<Feed>& feed, const plexus::Context& ctx) {
    std::vector<plexus::LedgerTicket> tickets;
    std::weak_ptr<Feed> weak = feed;
    tickets.push_back(event::defer_unsubscribe_session_commit(
        ctx, event::on_session_commit(ctx, [weak](const EventCommitted& e) {
            if (auto f = weak.lock()) on_commit(*f, e);
        })));
    auto registry = service::lookup_agents(ctx.core(), ctx.realm());
    // Without an agent registry the feed still forwards commits, but does not follow creation,
    // removal or status.
    if (!registry) return tickets;
    *feed->registry.lock() = registry;

    tickets.push_back(event::defer_unsubscribe_agent_created(
        ctx, event::subscribe_agent_created(ctx, [weak](const AgentCreated& e) {
            auto f = weak.lock();
            if (!f) return;
            // Copies the pointer and releases the registry lock within this statement, before the
            // subscriptions lock is taken; watch keeps the same order.
            std::shared_ptr<AgentRegistry> reg = *f->registry.lock();
            AgentRef agent = reg ? agent::registry_get(*reg, e.id) : nullptr;
            if (!agent) return;
            auto subs = f->subscriptions.lock();
            if (auto it = subs->find(agent->name()); it != subs->end())
                attach_or_replay_locked(*f, it->first, it->second, *agent, reg.get());
            // A parent not yet attached is passed over: its own attach lists the children from the
            // registry.
            if (const auto& parent = agent->parent_session_id())
                if (auto it = subs->find(*parent); it != subs->end() && it->second.attached)
                    announce(*f, it->second, *agent);
        })));
    {
        // Picks up agents that existed before the creation handler was subscribed. Scanning after
        // subscribing leaves no gap, and an agent seen by both is only replayed from its mark.
        auto subs = feed->subscriptions.lock();
        for (const AgentRef& agent : agent::registry_list(*registry))
            if (auto it = subs->find(agent->name()); it != subs->end())
                attach_or_replay_locked(*feed, it->first, it->second, *agent, registry.get());
    }
    tickets.push_back(event::defer_unsubscribe_agent_world(
        ctx, event::subscribe_agent_world(ctx, [weak](const AgentWorldChanged& e) {
            auto f = weak.lock();
            if (!f || !e.note.parent_session_id) return;
            auto subs = f->subscriptions.lock();
            auto it = subs->find(*e.note.parent_session_id);
            // Erasing from `followers` makes the departure go out once, and only for a child that
            // was announced.
            if (it != subs->end() && it->second.followers.erase(e.note.session_id) > 0)
                send(*f, frontend::FeedChildLeft{e.note.session_id});
        })));
    tickets.push_back(event::defer_unsubscribe_agent_status(
        ctx, event::subscribe_agent_status(ctx, [weak](const AgentStatusChanged& e) {
            auto f = weak.lock();
            if (!f) return;
            auto subs = f->subscriptions.lock();
            // An agent counts as followed through its own attached subscription or as an announced
            // child of its parent. One flag for both means a single status message when both hold.
            bool followed = false;
            if (auto it = subs->find(e.note.session_id); it != subs->end() && it->second.attached) followed = true;
            if (!followed && e.note.parent_session_id)
                if (auto it = subs->find(*e.note.parent_session_id); it != subs->end())
                    followed = it->second.followers.contains(e.note.session_id);
            if (followed) send(*f, frontend::FeedStatus{e.note.session_id, e.note.status});
        })));
    return tickets;
}

// Creates an unattached entry, which sends nothing until an attach. Returns false and keeps the
// existing entry, mark included, when the id is already subscribed.
bool add_subscription(Feed& feed, const std::string& session_id) {
    return feed.subscriptions.lock()->try_emplace(session_id).second;
}

// Sends the full sequence even when already attached, unlike attach_or_replay. An id without a
// subscription is ignored.
void attach(Feed& feed, const std::string& session_id, const Agent& agent, const AgentRegistry* registry) {
    auto subs = feed.subscriptions.lock();
    auto it = subs->find(session_id);
    if (it != subs->end()) attach_locked(feed, session_id, it->second, agent, registry);
}

void attach_or_replay(Feed& feed, const std::string& session_id, const Agent& agent, const AgentRegistry* registry) {
    auto subs = feed.subscriptions.lock();
    auto it = subs->find(session_id);
    if (it != subs->end()) attach_or_replay_locked(feed, session_id, it->second, agent, registry);
}

void unsubscribe(Feed& feed, const std::string& session_id) { feed.subscriptions.lock()->erase(session_id); }

void watch(Feed& feed, const Agent& agent, std::uint64_t from) {
    std::shared_ptr<AgentRegistry> registry = *feed.registry.lock();
    auto subs = feed.subscriptions.lock();
    FeedSubscription fresh;
    // `from` is the first sequence number wanted, while the mark is the last one sent: from 10
    // gives mark 9. Zero stays 0, as subtracting would wrap to the largest value.
    fresh.sent_through = from == 0 ? 0 : from - 1;
    // Replaces any earlier subscription along with its `followers`, so the children are announced
    // again.
    FeedSubscription& sub = (*subs)[agent.name()] = std::move(fresh);
    attach_locked(feed, agent.name(), sub, agent, registry.get());
}

// Here `from` is inclusive: records 3, 4, 5 with from 4 give 4 and 5, in their given order.
std::vector<LogRecord> events_after(const std::vector<LogRecord>& events, std::uint64_t from) {
    std::vector<LogRecord> out;
    for (const LogRecord& record : events)
        if (record.seq >= from) out.push_back(record);
    return out;
}

void reply_turn(const std::optional<std::string>& target, async::Sender<FeedMessage>& sink,
                std::optional<std::uint64_t> turn) {
    // Without a target nobody is waiting for the answer, so nothing is sent.
    if (target) (void)sink.try_send(frontend::CommandDone{*target, turn});
}

void reply_value(const std::optional<std::string>& target, async::Sender<FeedMessage>& sink,
                 frontend::HandleError value) {
    if (target) (void)sink.try_send(frontend::CommandFailed{*target, std::move(value)});
}

async::Task<CommandResult> run_command(AgentRef agent, CommandHandle command, std::string input,
                                       async::Sender<FeedMessage> sink, std::optional<std::string> run_id,
                                       frontend::Images images) {
    // A placeholder that both branches overwrite.
    CommandResult result = Error("not run");
    if (images.empty()) {
        result = co_await command->run(agent, std::move(input));
    } else {
        result = co_await command->run_with_images(agent, std::move(input), std::move(images));
    }
    // Built after the command has ended, so the pending flag includes input the command itself put
    // in the inbox. A failed run is reported too, with the error's text as output.
    frontend::RunFinished finished{std::move(run_id), std::nullopt, !result, agent::inbox_has_pending(*agent)};
    finished.output = result ? *result : result.error().to_string();
    (void)sink.try_send(std::move(finished));
    co_return result;
}

}  // namespace feed

namespace commands {

// When the name does not resolve, the error goes only to the caller and no RunFinished is sent.
// Arguments are taken by value because they must outlive the suspension.
async::Task<CommandResult> run_named(plexus::Context ctx, std::string agent_name, std::string command_name,
                                     std::string input, async::Sender<FeedMessage> sink,
                                     std::optional<std::string> run_id) {
    auto resolved = resolve(ctx.core(), ctx.realm(), agent_name, command_name);
    if (!resolved) co_return resolved.error();
    co_return co_await feed::run_command(std::move(resolved->agent), std::move(resolved->command), std::move(input),
                                         std::move(sink), std::move(run_id));
}

}  // namespace commands

namespace handle {
// Tests and removes under one lock, so of several callers with the same key only one gets true.
bool forget_forwarded(Guarded<std::set<std::string>>& forwarded, const std::string& key) {
    return forwarded.lock()->erase(key) > 0;
}
}  // namespace handle

}  // namespace quorvel::harness
