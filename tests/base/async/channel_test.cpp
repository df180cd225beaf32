// Channels: close and drain, bounds, dropped ends, cancellation and a many-task stress run.
#include "base/async/channel.hpp"

#include <atomic>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "base/async/oneshot.hpp"
#include "base/async/runtime.hpp"
#include "base/async/timeout.hpp"
#include "base/async/timer.hpp"

namespace quorvel::async {
namespace {

using namespace std::chrono_literals;

// Exercises channels on a Runtime, from a plain thread and on a bare io_context. The tests create
// a sender and receiver pair, fill it with try_send or a spawned sender, and check what recv,
// try_recv or the drain helper gives back. drain owns its receiver and collects until recv yields
// no value, so it ends only when the queue is empty and the channel is closed or has lost its last
// sender; a sender left alive in an open channel would keep block_on waiting. The racing tests set
// sends against tokens and deadlines, and count arrivals to show that no value is lost or doubled.
template <typename T>
Task<std::vector<T>> drain(Receiver<T> rx) {
    std::vector<T> got;
    while (auto value = co_await rx.recv()) got.push_back(std::move(*value));
    co_return got;
}

TEST(Channel, ReceiversDrainQueuedValuesAfterTheLastSenderGoes) {
    Runtime rt;
    for (bool bounded : {true, false}) {
        // The bound of 3 just fits the three sends below, so the same expectations hold for both
        // kinds of channel.
        auto [tx, rx] = bounded ? make_channel<std::string>(3) : make_unbounded_channel<std::string>();
        Sender<std::string> second = tx;
        EXPECT_EQ(tx.try_send("a"), TrySend::sent);
        EXPECT_EQ(second.try_send("b"), TrySend::sent);
        EXPECT_EQ(tx.try_send("c"), TrySend::sent);
        { auto drop = std::move(tx); }
        // The block above moved tx into a local that died at its closing brace, which drops that
        // sender at once instead of at the end of the test. The copy in second must keep the
        // channel open.
        EXPECT_FALSE(second.is_closed()) << "one sender is still there";
        { auto drop = std::move(second); }
        EXPECT_EQ(rt.block_on(drain(std::move(rx))), (std::vector<std::string>{"a", "b", "c"}));
    }
}

TEST(Channel, ExplicitCloseRefusesSendsButKeepsQueuedValues) {
    Runtime rt;
    auto [tx, rx] = make_channel<int>(4);
    EXPECT_EQ(tx.try_send(1), TrySend::sent);
    tx.close();
    EXPECT_EQ(tx.try_send(2), TrySend::closed);
    // Only 1 of the 4 places is taken, so this send has no need to wait for room; its error comes
    // from the close.
    auto sent = rt.block_on(tx.send(3));
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().message(), "channel closed");
    // tx is still alive here, so it is the close that lets drain finish after the queued 1.
    EXPECT_EQ(rt.block_on(drain(std::move(rx))), std::vector<int>{1});
}

TEST(Channel, BoundedSendWaitsForRoom) {
    Runtime rt;
    auto [tx, rx] = make_channel<int>(1);
    EXPECT_EQ(tx.try_send(1), TrySend::sent);
    EXPECT_EQ(tx.try_send(2), TrySend::full);
    // The lambda captures nothing and takes the sender as a parameter, because parameters are
    // moved into the coroutine frame while captures would die with the temporary closure. When the
    // loop ends the frame goes, and with it the last sender, which lets drain finish.
    rt.spawn([](Sender<int> tx) -> Task<void> {
        for (int i = 2; i <= 5; ++i) {
            auto sent = co_await tx.send(i);
            EXPECT_TRUE(sent);
        }
    }(std::move(tx)));
    // The try_send of 2 was refused as full and left nothing queued, so 2 appears once, from the
    // task.
    EXPECT_EQ(rt.block_on(drain(std::move(rx))), (std::vector<int>{1, 2, 3, 4, 5}));
}

TEST(Channel, DroppingTheLastReceiverFailsWaitingSenders) {
    Runtime rt;
    auto [tx, rx] = make_channel<std::unique_ptr<int>>(1);
    EXPECT_EQ(tx.try_send(std::make_unique<int>(1)), TrySend::sent);
    // Carries the outcome of the send out of the spawned task.
    auto [done_tx, done_rx] = make_oneshot<Result<void>>();
    rt.spawn([](Sender<std::unique_ptr<int>> tx, OneshotSender<Result<void>> done) -> Task<void> {
        done.send(co_await tx.send(std::make_unique<int>(2)));
    }(tx, std::move(done_tx)));
    // Gives the task time to park on the full queue. Without the pause the receiver could go
    // first, and no waiting sender would be tested.
    rt.block_on(sleep_for(5ms));
    { auto drop = std::move(rx); }
    auto sent = rt.block_on(done_rx.recv());
    // Two results are nested: the outer one says that a reply came through the oneshot, the inner
    // one is what send returned.
    ASSERT_TRUE(sent);
    EXPECT_FALSE(*sent);
    EXPECT_EQ(tx.try_send(std::make_unique<int>(3)), TrySend::closed);
}

TEST(Channel, CancellingATokenEndsAWaitingReceiveAndSend) {
    Runtime rt;
    auto [tx, rx] = make_channel<int>(1);
    CancelToken token;
    rt.spawn([](CancelToken token) -> Task<void> {
        co_await sleep_for(10ms);
        token.cancel();
    }(token));
    // The channel is empty and tx is alive, so only the token can end this receive. The task
    // cancels its own copy, which works because copies of a token share one state.
    auto got = rt.block_on(rx.recv(token));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), ErrorKind::cancelled);

    // Fills the only place so that the next send cannot complete. The token is still cancelled
    // from above and ends that send.
    EXPECT_EQ(tx.try_send(1), TrySend::sent);
    auto sent = rt.block_on(tx.send(2, token));
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().kind(), ErrorKind::cancelled);
    EXPECT_EQ(rx.try_recv(), std::optional<int>(1)) << "a cancelled send leaves nothing behind";
    EXPECT_EQ(rx.try_recv(), std::nullopt);
}

TEST(Channel, TimeoutEndsAReceiveWithoutLosingLaterValues) {
    Runtime rt;
    auto [tx, rx] = make_unbounded_channel<int>();
    // The receive is abandoned while parked. A waiter left behind in the channel could swallow the
    // 7 that is sent below.
    auto timed = rt.block_on(with_timeout(10ms, rx.recv()));
    ASSERT_FALSE(timed);
    EXPECT_EQ(timed.error().kind(), ErrorKind::timed_out);
    EXPECT_EQ(tx.try_send(7), TrySend::sent);
    // The value is already queued, so this needs no waiting; 24h just keeps the deadline out of
    // play.
    auto got = rt.block_on(with_timeout(24h, rx.recv()));
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, std::optional<int>(7));
}

// Channels do not need the runtime's strands: token cancellation reaches a receive parked by a
// task that was started straight on a multi-threaded io_context.
TEST(Channel, TokenCancellationWorksOnAPlainIoContext) {
    boost::asio::io_context io;
    // Counts as outstanding work, so run() does not return while the receives are parked and no
    // handler is ready.
    auto work = boost::asio::make_work_guard(io);
    auto [tx, rx] = make_channel<int>(1);
    // The sized constructor builds eight separate tokens. Copies of one token would all be
    // cancelled together.
    std::vector<CancelToken> tokens(8);
    std::atomic<int> cancelled = 0, received = 0;
    for (auto& token : tokens) {
        boost::asio::co_spawn(io, [](Receiver<int> rx, CancelToken token, std::atomic<int>* cancelled,
                                     std::atomic<int>* received) -> Task<void> {
            auto got = co_await rx.recv(token);
            // An error counts as cancelled and anything else as received. A closed channel would
            // also land in received, but tx lives to the end of the test.
            ++*(got ? received : cancelled);
        }(rx, token, &cancelled, &received), boost::asio::detached);
    }
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i) threads.emplace_back([&io] { io.run(); });
    // One value now races with eight cancels, so at most one receive can win it.
    EXPECT_EQ(tx.try_send(1), TrySend::sent);
    for (auto& token : tokens) token.cancel();
    while (cancelled.load() + received.load() < 8) std::this_thread::yield();
    // Lets run() return once no work is left; joining with the guard still held would hang.
    work.reset();
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(cancelled.load() + received.load(), 8);
    EXPECT_LE(received.load(), 1);
    EXPECT_EQ(received.load() + (rx.try_recv() ? 1 : 0), 1) << "the value is received or still queued";
}

// Many producers and consumers over a small bound, while other consumers are cancelled at
// random points: every value arrives exactly once.
TEST(Channel, StressManyProducersConsumersAndCancelRaces) {
    Runtime rt(RuntimeOptions{.worker_threads = 4});
    constexpr int producers = 8, per_producer = 2000, consumers = 6, cancelled_consumers = 12;
    auto [tx, rx] = make_channel<int>(16);
    // One counter per value, 8 * 2000 = 16000 in all. A lost value leaves 0 in its place and a
    // doubled one leaves 2.
    std::vector<std::atomic<int>> seen(producers * per_producer);
    auto [total_tx, total_rx] = make_unbounded_channel<long>();

    auto consume = [](Receiver<int> rx, std::vector<std::atomic<int>>* seen,
                      Sender<long> total, CancelToken token) -> Task<void> {
        long count = 0;
        for (;;) {
            auto got = co_await rx.recv(token);
            // A cancelled receive gives an error, while a closed and drained channel gives success
            // with an empty optional. Both end the consumer.
            if (!got || !*got) break;
            ++(*seen)[**got];
            ++count;
        }
        // Sent once however the loop ended, so the test can expect 18 reports. The channel is
        // unbounded, so there is no full case to handle.
        total.try_send(count);
    };
    std::vector<CancelToken> tokens;
    for (int i = 0; i < consumers + cancelled_consumers; ++i) {
        tokens.emplace_back();
        rt.spawn(consume(rx, &seen, total_tx, tokens.back()));
    }
    for (int p = 0; p < producers; ++p) {
        rt.spawn([](Sender<int> tx, int first, int count) -> Task<void> {
            for (int i = first; i < first + count; ++i) {
                // Mixes both ways of sending: producer 1 starts at 2000, which goes through send,
                // and 2001 is divisible by 3 and goes through try_send. On a full queue the latter
                // retries after a zero sleep, which gives the worker to other tasks.
                if (i % 3 == 0) {
                    while (tx.try_send(i) == TrySend::full) co_await sleep_for(0ms);
                } else {
                    auto sent = co_await tx.send(i);
                    EXPECT_TRUE(sent);
                }
            }
        }(tx, p * per_producer, per_producer));
    }
    { auto drop = std::move(tx); }
    { auto drop = std::move(rx); }
    { auto drop = std::move(total_tx); }
    // Tokens 0 to 5 are left alone, so six consumers remain to empty the channel.
    for (int i = consumers; i < consumers + cancelled_consumers; ++i) tokens[i].cancel();

    // Acts as the join for the whole test: it ends when the last consumer has reported and dropped
    // its copy of total_tx. That is why the test gave up its own handles above.
    auto counts = rt.block_on(drain(std::move(total_rx)));
    EXPECT_EQ(counts.size(), std::size_t{consumers + cancelled_consumers});
    EXPECT_EQ(std::accumulate(counts.begin(), counts.end(), 0L), long{producers} * per_producer);
    for (std::size_t i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i].load(), 1) << "value " << i;
}

// A receive that gives up at its deadline while values keep arriving: deadlines and sends meet
// thousands of times, and every value still arrives once, in order.
TEST(Channel, ReceiveWithADeadlineNeverLosesAValue) {
    Runtime rt(RuntimeOptions{.worker_threads = 4});
    constexpr int kValues = 40000;
    auto [tx, rx] = make_unbounded_channel<int>();
    // The closure owns tx, so the channel closes when the thread is finished, and that ends the
    // consumer's loop.
    std::thread producer([tx = std::move(tx)]() mutable {
        // Values one at a time, a few microseconds apart, so most find the receiver parked
        // and many arrive just as its deadline passes.
        for (int i = 0; i < kValues; ++i) {
            EXPECT_EQ(tx.try_send(i), TrySend::sent);
            // The gap cycles from 10 to 59 microseconds. It is spun out because a sleep is too
            // coarse at this scale.
            const auto until = Clock::now() + std::chrono::microseconds(10 + i % 50);
            while (Clock::now() < until) {
            }
        }
    });
    struct Tally {
        int received = 0;
        int out_of_order = 0;
        int gave_up = 0;
    };
    auto consume = [](Receiver<int>& rx) -> Task<Tally> {
        Tally tally;
        for (int round = 0;; ++round) {
            // The deadline cycles from 1 to 60 microseconds. The gaps between sends repeat after
            // 50 steps and this after 60, so the two keep shifting against each other.
            auto got = co_await rx.recv_for(std::chrono::microseconds(1 + round % 60));
            if (!got) {
                EXPECT_EQ(got.error().kind(), ErrorKind::timed_out);
                ++tally.gave_up;
                continue;
            }
            if (!*got) co_return tally;
            // The count so far is also the next value expected. If 5 were lost, 6 would be
            // compared with 5, and the later values would be counted as out of order too.
            if (**got != tally.received) ++tally.out_of_order;
            ++tally.received;
        }
    };
    Tally tally = rt.block_on(consume(rx));
    producer.join();
    EXPECT_EQ(tally.received, kValues);
    EXPECT_EQ(tally.out_of_order, 0);
    // Only recorded, since how often a deadline wins depends on timing.
    RecordProperty("gave_up", tally.gave_up);
}

TEST(Channel, ReceiveWithADeadlineEndsByTimeValueCloseOrToken) {
    Runtime rt;
    auto [tx, rx] = make_unbounded_channel<int>();
    auto timed = rt.block_on(rx.recv_for(5ms));
    ASSERT_FALSE(timed);
    EXPECT_EQ(timed.error().kind(), ErrorKind::timed_out);
    // With nothing queued, a deadline already in the past gives timed_out, just like one that runs
    // out while waiting.
    auto past = rt.block_on(rx.recv_until(Clock::now() - 1s));
    ASSERT_FALSE(past);
    EXPECT_EQ(past.error().kind(), ErrorKind::timed_out);

    EXPECT_EQ(tx.try_send(3), TrySend::sent);
    auto queued = rt.block_on(rx.recv_until(Clock::now() - 1s));
    ASSERT_TRUE(queued) << "a queued value is taken even when the deadline has passed";
    EXPECT_EQ(*queued, std::optional<int>(3));

    CancelToken token;
    token.cancel();
    auto cancelled = rt.block_on(rx.recv_for(24h, token));
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error().kind(), ErrorKind::cancelled);

    tx.close();
    auto closed = rt.block_on(rx.recv_for(24h));
    ASSERT_TRUE(closed);
    // A close is reported as success without a value, not as an error.
    EXPECT_EQ(*closed, std::nullopt);
}

}  // namespace
}  // namespace quorvel::async
