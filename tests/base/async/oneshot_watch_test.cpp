// One-shot replies and watch cells: delivery across threads, dropped ends, cancellation.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/async/channel.hpp"
#include "base/async/oneshot.hpp"
#include "base/async/runtime.hpp"
#include "base/async/timer.hpp"
#include "base/async/watch.hpp"

namespace quorvel::async {
namespace {

using namespace std::chrono_literals;

// Checks the ways a waiting receive can end: with a value, because the sending side went away, by
// a cancelled token or at a deadline. The one-shot tests pair each sender with a single receiver
// and reply from plain threads or tasks while the runtime waits; the watch tests feed several
// receivers from one sender, and each receiver keeps track of what it has seen. In the race tests
// a replying thread runs against cancels or short deadlines, and tallies show that no receive
// hangs and no reply is lost.
TEST(Oneshot, ReplyFromAPlainThreadWakesTheReceiver) {
    Runtime rt;
    auto [tx, rx] = make_oneshot<std::string>();
    std::thread replier([tx = std::move(tx)]() mutable {
        std::this_thread::sleep_for(5ms);
        EXPECT_TRUE(tx.send("done"));
    });
    auto got = rt.block_on(rx.recv());
    // Joined before ASSERT_TRUE, which may return from the test: destroying a thread that is still
    // joinable terminates the process.
    replier.join();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, "done");
}

TEST(Oneshot, DroppedSenderGivesTheReceiverAnError) {
    Runtime rt;
    auto [tx, rx] = make_oneshot<int>();
    rt.spawn([](OneshotSender<int> tx) -> Task<void> {
        co_await sleep_for(5ms);
        // Makes the end of the sender explicit, 5 ms in, when the receiver has had time to park.
        auto drop = std::move(tx);
    }(std::move(tx)));
    auto got = rt.block_on(rx.recv());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "reply sender dropped without a reply");
}

TEST(Oneshot, SendAfterTheReceiverIsGoneReportsFalse) {
    // No Runtime is needed, since is_closed and send do not wait.
    auto [tx, rx] = make_oneshot<int>();
    EXPECT_FALSE(tx.is_closed());
    { auto drop = std::move(rx); }
    EXPECT_TRUE(tx.is_closed());
    EXPECT_FALSE(tx.send(1));
}

TEST(Oneshot, CancelledReceiveEndsWithCancelled) {
    Runtime rt;
    auto [tx, rx] = make_oneshot<int>();
    CancelToken token;
    rt.spawn([](CancelToken token) -> Task<void> {
        co_await sleep_for(5ms);
        token.cancel();
    }(token));
    // tx stays alive and silent, so only the token can end this receive.
    auto got = rt.block_on(rx.recv(token));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), ErrorKind::cancelled);
}

// Replies sent from one thread while another cancels the receivers' tokens: every receive ends,
// with the reply or with `cancelled`, and none is left waiting.
TEST(Oneshot, SendAndCancelRacesAlwaysEndTheReceive) {
    Runtime rt(RuntimeOptions{.worker_threads = 4});
    constexpr int pairs = 500;
    std::vector<OneshotSender<int>> senders;
    std::vector<CancelToken> tokens(pairs);
    auto [done_tx, done_rx] = make_unbounded_channel<bool>();
    for (int i = 0; i < pairs; ++i) {
        auto [tx, rx] = make_oneshot<int>();
        senders.push_back(std::move(tx));
        rt.spawn([](OneshotReceiver<int> rx, CancelToken token, Sender<bool> done, int expected) -> Task<void> {
            auto got = co_await rx.recv(token);
            if (got) {
                EXPECT_EQ(*got, expected);
            } else {
                EXPECT_EQ(got.error().kind(), ErrorKind::cancelled);
            }
            // Sent once whichever way the receive ended, so the reports add up to the number of
            // pairs.
            done.try_send(got.has_value());
        }(std::move(rx), tokens[i], done_tx, i));
    }
    { auto drop = std::move(done_tx); }
    std::thread replier([&] {
        for (int i = 0; i < pairs; ++i) senders[i].send(i);
    });
    std::thread canceller([&] {
        // Cancels run down from 499 while replies run up from 0, so the two threads meet somewhere
        // in the middle, where both reach a pair at nearly the same time.
        for (int i = pairs - 1; i >= 0; --i) tokens[i].cancel();
    });
    replier.join();
    canceller.join();
    int ended = 0;
    // Ends when the last task has dropped its copy of done_tx. A receive left waiting would show
    // up as a hang here.
    rt.block_on([](Receiver<bool> rx, int* ended) -> Task<void> {
        while (auto next = co_await rx.recv()) ++*ended;
    }(std::move(done_rx), &ended));
    EXPECT_EQ(ended, pairs);
}

// Replies sent from a thread around the receivers' deadlines: a reply the sender was told was
// delivered is always received, either by the receive with the deadline or by the next one.
TEST(Oneshot, ReceiveWithADeadlineNeverLosesADeliveredReply) {
    Runtime rt(RuntimeOptions{.worker_threads = 4});
    constexpr int kPairs = 4000;
    std::vector<OneshotSender<int>> senders;
    std::vector<OneshotReceiver<int>> receivers;
    for (int i = 0; i < kPairs; ++i) {
        auto [tx, rx] = make_oneshot<int>();
        senders.push_back(std::move(tx));
        receivers.push_back(std::move(rx));
    }
    std::vector<char> delivered(kPairs, 0);
    // Paces the replier: it sends reply i only once this is above i. The receiver stores i + 1
    // just before receive i, so the reply and the deadline start close together.
    std::atomic<int> next_send{0};
    std::thread replier([&] {
        for (int i = 0; i < kPairs; ++i) {
            while (next_send.load() <= i) std::this_thread::yield();
            // Written by the replier alone and read after the join, so the plain bytes need no
            // lock.
            delivered[i] = senders[i].send(i) ? 1 : 0;
        }
    });
    struct Tally {
        int on_time = 0;
        int late = 0;
        int lost = 0;
    };
    auto receive_all = [](std::vector<OneshotReceiver<int>>& receivers, std::atomic<int>& next_send) -> Task<Tally> {
        Tally tally;
        for (int i = 0; i < static_cast<int>(receivers.size()); ++i) {
            next_send.store(i + 1);
            // The deadline cycles from 0 to 29 microseconds, so a reply may come before, around or
            // after it.
            auto got = co_await receivers[i].recv_for(std::chrono::microseconds(i % 30));
            if (got) {
                EXPECT_EQ(*got, i);
                ++tally.on_time;
                continue;
            }
            EXPECT_EQ(got.error().kind(), ErrorKind::timed_out);
            // A timed-out receive leaves the receiver usable. A reply that crossed with the
            // deadline has to turn up here.
            auto later = co_await receivers[i].recv();  // the sender always sends
            if (later) {
                EXPECT_EQ(*later, i);
                ++tally.late;
            } else {
                ++tally.lost;
            }
        }
        co_return tally;
    };
    Tally tally = rt.block_on(receive_all(receivers, next_send));
    replier.join();
    EXPECT_EQ(tally.lost, 0);
    EXPECT_EQ(tally.on_time + tally.late, kPairs);
    for (int i = 0; i < kPairs; ++i) ASSERT_EQ(delivered[i], 1) << i;
}

TEST(Watch, ReceiversSeeTheLatestValueAndEndWhenTheSenderGoes) {
    Runtime rt;
    auto [tx, rx] = make_watch<int>(0);
    // Subscribed before the first send and not read until the end, to show that each receiver
    // keeps its own place.
    auto late = tx.subscribe();
    tx.send(1);
    tx.send(2);
    EXPECT_EQ(rx.get(), 2);
    // The get above did not mark the value as seen, so changed still reports 2.
    auto first = rt.block_on(rx.changed());
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, 2) << "intermediate values are skipped";

    // The sender moves into the task and goes with it, right after sending 3.
    rt.spawn([](WatchSender<int> tx) -> Task<void> {
        co_await sleep_for(5ms);
        tx.send(3);
    }(std::move(tx)));
    auto second = rt.block_on(rx.changed());
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, 3);
    auto from_late = rt.block_on(late.changed());
    ASSERT_TRUE(from_late) << "the sender is gone, but this receiver had not seen 3 yet";
    EXPECT_EQ(*from_late, 3);

    // rx has already seen 3 and no sender is left, so there is nothing more to wait for.
    auto ended = rt.block_on(rx.changed());
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error().message(), "watch sender dropped");
}

TEST(Watch, ManyWaitersAllWakeOnOneChange) {
    Runtime rt(RuntimeOptions{.worker_threads = 4});
    auto [tx, rx] = make_watch<std::string>("idle");
    auto [done_tx, done_rx] = make_unbounded_channel<std::string>();
    for (int i = 0; i < 16; ++i) {
        rt.spawn([](WatchReceiver<std::string> rx, Sender<std::string> done) -> Task<void> {
            // The initial "idle" does not count as a change, so the wait lasts until "busy". The
            // token is fresh and is cancelled by nobody.
            auto next = co_await rx.changed(CancelToken());
            // An error's text goes into the list in place of a value, so it would show in the
            // comparison below.
            done.try_send(next ? *next : next.error().message());
        }(rx, done_tx));
    }
    { auto drop = std::move(done_tx); }
    // Gives the 16 tasks time to park, so that one send has many waiters to wake.
    rt.block_on(sleep_for(5ms));
    tx.send("busy");
    std::vector<std::string> got;
    rt.block_on([](Receiver<std::string> rx, std::vector<std::string>* got) -> Task<void> {
        while (auto value = co_await rx.recv()) got->push_back(*value);
    }(std::move(done_rx), &got));
    EXPECT_EQ(got, std::vector<std::string>(16, "busy"));
}

}  // namespace
}  // namespace quorvel::async
