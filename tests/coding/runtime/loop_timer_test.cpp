// The loop round timer: it wakes the runtime once its delay has passed, and never for a loop that
// ended first or a runtime that stopped listening.
#include "coding/runtime/loop_timer.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "base/async/runtime.hpp"

namespace quorvel::coding::runtime {
namespace {

TEST(RuntimeSpawnedTasks, LoopTimerWakesOnlyALoopThatStillRuns) {
    struct Case {
        const char* name;
        bool loop_ended;
        bool runtime_gone;
        bool woken;
    };
    const Case cases[] = {
        {"the delay passes", false, false, true},
        {"the loop ended before the delay", true, false, false},
        {"the runtime stopped listening", false, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        async::Runtime runtime;
        ManualClock clock;
        auto [sender, receiver] = async::make_unbounded_channel<LoopWakeup>();
        async::CancelToken token;
        // block_on holds its thread until the timer task ends, so it gets a thread of its own
        // while this one moves the clock.
        std::thread timer([&] {
            runtime.block_on(loop_timer::run(clock, LoopWakeup{3, 9, "check CI", "on the cadence you set"},
                                             std::chrono::seconds(60), token, sender));
        });
        // The timer must be asleep before the clock moves. If it began its 60 seconds only after
        // the first advance, 59 + 1 would no longer reach its deadline.
        clock.wait_for_sleepers(1);
        clock.advance(std::chrono::seconds(59));
        // A non-fatal check, because returning early here would destroy a thread that is still
        // joinable and terminate the program.
        EXPECT_FALSE(receiver.try_recv()) << "nothing before the delay";
        // Both endings happen at 59 seconds, while the timer still sleeps, so the last second
        // finds the loop or the listener already gone.
        if (c.loop_ended) token.cancel();
        if (c.runtime_gone) receiver.close();
        clock.advance(std::chrono::seconds(1));
        // Joining first settles the outcome: an empty channel then means no wakeup was sent, not
        // that it is still on its way.
        timer.join();
        std::optional<LoopWakeup> woken = receiver.try_recv();
        ASSERT_EQ(woken.has_value(), c.woken);
        if (!woken) continue;
        EXPECT_EQ(woken->generation, 3U);
        EXPECT_EQ(woken->loop_id, 9U);
        EXPECT_EQ(woken->prompt, "check CI");
        EXPECT_EQ(woken->reason, "on the cadence you set");
    }
}

}  // namespace
}  // namespace quorvel::coding::runtime
