// Timers, with_timeout and with_cancel: cancellation ends waits at once and results pass through.
#include "base/async/timer.hpp"

#include <memory>
#include <stdexcept>

#include <gtest/gtest.h>

#include "base/async/runtime.hpp"
#include "base/async/timeout.hpp"

namespace quorvel::async {
namespace {

using namespace std::chrono_literals;

// Cancels `token` from another task a little later, so that the cancel usually lands mid-wait.
void cancel_soon(Runtime& rt, CancelToken token) {
    // The token is a parameter, not a capture: the closure is a temporary that ends with this
    // statement, while parameters are moved into the coroutine frame and last as long as the task.
    rt.spawn([](CancelToken token) -> Task<void> {
        co_await sleep_for(10ms);
        token.cancel();
    }(std::move(token)));
}

TEST(Timer, SleepEndsWhenTimeIsUp) {
    Runtime rt;
    auto slept = rt.block_on(sleep_for(1ms, CancelToken()));
    EXPECT_TRUE(slept);
}

TEST(Timer, CancellationEndsSleepMidWay) {
    Runtime rt;
    CancelToken token;
    cancel_soon(rt, token);
    auto slept = rt.block_on(sleep_for(24h, token));
    ASSERT_FALSE(slept);
    EXPECT_EQ(slept.error().kind(), ErrorKind::cancelled);
}

TEST(Timer, CancellingTheParentEndsAChildsSleep) {
    Runtime rt;
    CancelToken parent;
    // Two levels down, so the cancel has to pass through the middle token to reach the sleeper.
    CancelToken child = parent.child().child();
    cancel_soon(rt, parent);
    auto slept = rt.block_on(sleep_for(24h, child));
    ASSERT_FALSE(slept);
    EXPECT_EQ(slept.error().kind(), ErrorKind::cancelled);
}

TEST(Timer, AlreadyCancelledTokenEndsAtOnce) {
    Runtime rt;
    CancelToken token;
    token.cancel();
    EXPECT_FALSE(rt.block_on(sleep_for(24h, token)));
    // A token cancelled beforehand must complete this wait as well; no later cancel would come to
    // wake it.
    EXPECT_TRUE(rt.block_on(until_cancelled(token)));
}

TEST(Timeout, SlowTaskTimesOutAndFastOnesPassThrough) {
    Runtime rt;
    // The task sleeps for a day, so only the 10ms limit can end this wait.
    auto slow = rt.block_on(with_timeout(10ms, sleep_for(24h)));
    ASSERT_FALSE(slow);
    EXPECT_EQ(slow.error().kind(), ErrorKind::timed_out);

    auto value = []() -> Task<std::unique_ptr<int>> { co_return std::make_unique<int>(9); };
    auto fast = rt.block_on(with_timeout(24h, value()));
    ASSERT_TRUE(fast);
    // The first star opens the result, the second the pointer. A unique_ptr cannot be copied, so
    // the value has to be moved all the way out.
    EXPECT_EQ(**fast, 9);

    // The task already returns a Result, and its error comes out at the same level, not wrapped in
    // a second Result.
    auto failing = []() -> Task<Result<int>> { co_return Error(ErrorKind::not_found, "gone"); };
    auto passed = rt.block_on(with_timeout(24h, failing()));
    ASSERT_FALSE(passed);
    EXPECT_EQ(passed.error().kind(), ErrorKind::not_found) << "a Result is passed through as is";
}

TEST(Timeout, ExceptionsOfTheTaskPropagate) {
    Runtime rt;
    auto throwing = []() -> Task<int> {
        // Suspending first makes the throw happen after a resume, not during the task's first run.
        co_await sleep_for(1ms);
        throw std::runtime_error("inner");
    };
    EXPECT_THROW(rt.block_on(with_timeout(24h, throwing())), std::runtime_error);
}

TEST(Timeout, WithCancelStopsTheTaskWhenTheTokenIsCancelled) {
    Runtime rt;
    CancelToken token;
    cancel_soon(rt, token);
    auto raced = rt.block_on(with_cancel(token, sleep_for(24h)));
    ASSERT_FALSE(raced);
    EXPECT_EQ(raced.error().kind(), ErrorKind::cancelled);

    // Nobody else holds this token, so nothing can cancel it and the short sleep finishes
    // normally.
    auto untouched = rt.block_on(with_cancel(CancelToken(), sleep_for(1ms, CancelToken())));
    EXPECT_TRUE(untouched);
}

}  // namespace
}  // namespace quorvel::async
