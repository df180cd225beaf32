// Tests for the manual clock.
#include "base/clock.hpp"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

namespace quorvel {
namespace {

using namespace std::chrono_literals;

TEST(ManualClock, MovesOnlyWhenAdvanced) {
    ManualClock clock;
    const auto wall = clock.wall_now();
    const auto mono = clock.mono_now();
    EXPECT_EQ(clock.wall_now(), wall);
    clock.advance(90s);
    EXPECT_EQ(clock.wall_now() - wall, 90s);
    EXPECT_EQ(clock.mono_now() - mono, 90s);
    // Setting the wall clock back must leave the monotonic one at its 90 seconds.
    clock.set_wall(wall - 1h);
    EXPECT_EQ(clock.wall_now(), wall - 1h);
    EXPECT_EQ(clock.mono_now() - mono, 90s);
}

TEST(ManualClock, SleepersWakeOncePastTheirDeadline) {
    ManualClock clock;
    std::atomic<int> woke = 0;
    std::thread short_sleeper([&] {
        clock.sleep_for(100ms);
        ++woke;
    });
    std::thread long_sleeper([&] {
        clock.sleep_for(180s);
        ++woke;
    });
    // Both threads must be asleep before time moves. A sleeper that started after an advance would
    // count from the later time and might never wake, leaving join to hang.
    clock.wait_for_sleepers(2);
    clock.advance(99ms);
    EXPECT_EQ(clock.sleepers(), 2u);
    // 99ms + 1ms is exactly the 100ms deadline, so reaching it is enough to wake.
    clock.advance(1ms);
    short_sleeper.join();
    EXPECT_EQ(woke, 1);
    EXPECT_EQ(clock.sleepers(), 1u);
    // The long sleeper has already had 100ms, so this takes it past 180 seconds.
    clock.advance(180s);
    long_sleeper.join();
    EXPECT_EQ(woke, 2);
    clock.sleep_for(0s);  // returns at once
}

TEST(ManualClock, UnixMillisecondsAreZeroBeforeTheEpoch) {
    ManualClock clock(Clock::WallTime(std::chrono::milliseconds(1'700'000'000'123)));
    EXPECT_EQ(now_unix_ms(clock), 1'700'000'000'123u);
    // One millisecond before the epoch is a negative count, which would wrap to a huge number if
    // simply converted to unsigned.
    clock.set_wall(Clock::WallTime(-1ms));
    EXPECT_EQ(now_unix_ms(clock), 0u);
}

TEST(SystemClock, MonotonicNeverGoesBack) {
    Clock& clock = system_clock();
    auto previous = clock.mono_now();
    for (int i = 0; i < 1000; ++i) {
        const auto now = clock.mono_now();
        // Equal readings are allowed, as two calls can fall within one clock tick.
        EXPECT_GE(now, previous);
        previous = now;
    }
}

}  // namespace
}  // namespace quorvel
