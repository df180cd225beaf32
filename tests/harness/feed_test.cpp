// The feed: attach order, replay, children, statuses, and commits racing an attach.
#include "harness/feed.hpp"

#include <atomic>
#include <future>
#include <thread>

#include "fixture.hpp"

namespace quorvel::harness {
namespace {

using namespace testing;

// Drives a feed with real agents and checks which messages reach its channel, and in what order.
// Tests add subscriptions by name, start the feed on the root, then create agents, commit events
// or change statuses; drain() turns the queued messages into short texts. A followed session first
// gets its description, its status and its log so far, and live events come after that. The last
// feed tests let commits race, to show that each sequence number arrives once and in order.
class FeedTest : public HarnessFixture {
protected:
    std::pair<async::Sender<FeedMessage>, async::Receiver<FeedMessage>> channel =
        async::make_unbounded_channel<FeedMessage>();
    std::shared_ptr<Feed> feed = std::make_shared<Feed>(channel.first);
    plexus::LedgerTickets tickets;

    // The tickets are kept in the fixture so that the feed's listeners stay registered beyond this
    // call.
    void start() {
        for (auto& t : feed::start(feed, root)) tickets.push(std::move(t));
    }
    // One short text per message, e.g. "4:x", "8:x:Idle", "3:x:2".
    std::vector<std::string> drain() {
        std::vector<std::string> out;
        // Takes only what is queued already and does not wait, so the action under test has to be
        // finished first. It also empties the channel, so the next call shows only newer messages.
        while (auto m = channel.second.try_recv()) {
            std::visit(
                [&](const auto& v) {
                    using T = std::decay_t<decltype(v)>;
                    if constexpr (std::is_same_v<T, frontend::FeedEvent>)
                        out.push_back("3:" + v.name + ":" + std::to_string(v.record.seq));
                    else if constexpr (std::is_same_v<T, frontend::FeedAttached>)
                        out.push_back("4:" + v.description.session_id);
                    else if constexpr (std::is_same_v<T, frontend::FeedChildAdded>)
                        out.push_back("5:" + v.description.session_id);
                    else if constexpr (std::is_same_v<T, frontend::FeedChildLeft>)
                        out.push_back("7:" + v.name);
                    else if constexpr (std::is_same_v<T, frontend::FeedStatus>)
                        out.push_back("8:" + v.name + ":" + std::string(agent_status_name(v.status)));
                    else
                        out.push_back("reply");
                },
                *m);
        }
        return out;
    }
};
using Msgs = std::vector<std::string>;

TEST_F(FeedTest, SubscribedBeforeCreationGetsDescriptionStatusLogThenLive) {
    feed::add_subscription(*feed, "x");
    start();
    AgentSpec spec;
    spec.session_id = "x";
    // The two seeds take sequence numbers 1 and 2, which is why the live commit below arrives as
    // 3.
    spec.seeds = {record(1, ev::TurnStart{1}), record(2, ev::TurnEnd{1, kernel::StopReason::Stopped, std::nullopt})};
    auto x = create(std::move(spec));
    ASSERT_TRUE(x);
    commit(*x, ev::TurnStart{2});
    EXPECT_EQ(drain(), (Msgs{"4:x", "8:x:Idle", "3:x:1", "3:x:2", "3:x:3"}));
    feed::attach_or_replay(*feed, "x", **x, registry.get());  // already attached: nothing new to replay
    EXPECT_EQ(drain(), Msgs{});
}

TEST_F(FeedTest, AttachAtStartReplaysExistingAgents) {
    auto x = make("x");
    commit(x, ev::TurnStart{1});
    // This agent has no subscription, so neither its log nor its later commit may show up in the
    // result.
    auto other = make("other");
    commit(other, ev::TurnStart{1});
    feed::add_subscription(*feed, "x");
    start();
    commit(other, ev::TurnStart{2});
    agent::set_status(*other, AgentStatus::Working);  // nobody follows it
    agent::set_status(*x, AgentStatus::Idle);         // not a change
    // The event committed before the start comes from the log, after description and status.
    EXPECT_EQ(drain(), (Msgs{"4:x", "8:x:Idle", "3:x:1"}));
}

TEST_F(FeedTest, ChildrenAreAnnouncedOnceAndTheirEventsNeedTheirOwnSubscription) {
    auto parent = make("p");
    feed::add_subscription(*feed, "p");
    start();
    EXPECT_EQ(drain(), (Msgs{"4:p", "8:p:Idle"}));
    auto child = make("c", "p");
    commit(child, ev::TurnStart{1});
    agent::set_status(*child, AgentStatus::Working);
    // The child's status changes reach the parent's follower, but its TurnStart does not, as
    // nobody subscribed to "c" itself.
    EXPECT_EQ(drain(), (Msgs{"5:c", "8:c:Idle", "8:c:Working"}));
    agent::remove(*registry, child->id());
    // The second removal finds nothing to remove, and the child's leaving is not announced again.
    agent::remove(*registry, child->id());
    EXPECT_EQ(drain(), Msgs{"7:c"});
}

TEST_F(FeedTest, RepliesNeedATarget) {
    feed::reply_turn(std::nullopt, channel.first, 3);
    feed::reply_value(std::nullopt, channel.first, std::string("v"));
    feed::reply_turn("t", channel.first, 3);
    feed::reply_value("t", channel.first, std::string("v"));
    // Four calls but two messages: those without a target send nothing.
    EXPECT_EQ(drain(), (Msgs{"reply", "reply"}));
}

// Seq 1 is published after seq 2 (two commits racing on one session): the feed sends 1 from the
// log when 2 arrives, and neither twice.
TEST_F(FeedTest, OutOfOrderPublicationIsFilledFromTheLog) {
    auto x = make("x");
    // Holds back the publication of sequence number 1 until the main thread has committed number
    // 2. The future is shared so that the listener can keep a copy of it.
    std::promise<void> second_done;
    auto gate = second_done.get_future().share();
    // High priority puts this listener ahead of the feed's own, so the feed cannot see number 1
    // while the gate is shut.
    tickets.push(plexus::event::on<EventCommitted>(
        root, [gate](const EventCommitted& e) { if (e.seq == 1) gate.wait(); }, plexus::Priority::high));
    feed::add_subscription(*feed, "x");
    start();
    EXPECT_EQ(drain(), (Msgs{"4:x", "8:x:Idle"}));
    // This commit blocks in the gate after its event is in the log. The loop below waits for that,
    // so that the main thread's commit is sure to get number 2.
    std::thread first([&] { commit(x, ev::TurnStart{1}); });
    while (session::log_len(*x->session()) < 1) std::this_thread::yield();
    commit(x, ev::TurnStart{2});
    // Opens the gate, and the feed now hears of number 1 late, after it has already sent it; it
    // must drop it.
    second_done.set_value();
    first.join();
    EXPECT_EQ(drain(), (Msgs{"3:x:1", "3:x:2"}));
}

TEST_F(FeedTest, CommitsRacingAnAttachDeliverEverySeqOnceInOrder) {
    // Four threads with 2000 commits each give 8000 events, numbered 1 to 8000.
    constexpr int kThreads = 4;
    constexpr int kPerThread = 2000;
    auto x = make("x");
    start();
    // Holds the writers back until all are created, so that they run side by side.
    std::atomic<bool> go{false};
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t)
        writers.emplace_back([&] {
            while (!go.load()) std::this_thread::yield();
            for (int i = 0; i < kPerThread; ++i) commit(x, ev::TurnStart{1});
        });
    // The attach waits until 2000 of the 8000 events are logged, so it has a log to replay while
    // writers may still be adding to it.
    go = true;
    while (session::log_len(*x->session()) < kThreads * kPerThread / 4) std::this_thread::yield();
    feed::add_subscription(*feed, "x");
    feed::attach_or_replay(*feed, "x", *x, registry.get());
    // Once all writers have finished, nothing more is sent and the channel can be emptied without
    // missing events.
    for (auto& w : writers) w.join();

    std::vector<std::uint64_t> seqs;
    while (auto m = channel.second.try_recv())
        if (const auto* r = std::get_if<frontend::FeedEvent>(&*m)) seqs.push_back(r->record.seq);
    ASSERT_EQ(seqs.size(), static_cast<std::size_t>(kThreads * kPerThread));
    // Number i + 1 at position i rules out gaps, repeats and swaps at once; the size check before
    // it rules out a missing tail.
    for (std::size_t i = 0; i < seqs.size(); ++i) ASSERT_EQ(seqs[i], i + 1) << "at " << i;
}

TEST(ForgetForwarded, SaysWhetherTheKeyWasThere) {
    Guarded<std::set<std::string>> forwarded("forwarded poisoned", {"a"});
    // The first call removes the key and says so, hence the second one finds nothing.
    EXPECT_TRUE(handle::forget_forwarded(forwarded, "a"));
    EXPECT_FALSE(handle::forget_forwarded(forwarded, "a"));
}

}  // namespace
}  // namespace quorvel::harness
