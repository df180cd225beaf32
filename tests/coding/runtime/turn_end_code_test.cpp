// The end code recorded for each of the engine's turn-end reasons, and turn durations.
#include "coding/runtime/turn_end_code.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "coding/runtime/turn_duration.hpp"

namespace quorvel::coding::runtime {
namespace {

// Tables of inputs and results fix two rules: how an engine stop reason becomes a recorded code,
// and how turn times are measured and added. Three reasons fold into lower codes: 12 and 13 become
// 1, and 14 becomes 5. A duration is whole seconds plus a nanosecond part below one second, and a
// sum that does not fit becomes kLongestTurnDuration.
TEST(TurnEndCode, EveryEngineReasonMapsToItsRecordedCode) {
    // Engine code -> recorded code; only 12, 13 and 14 change.
    const std::uint8_t expected[15] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 1, 1, 5};
    for (std::uint8_t code = 0; code < 15; ++code)
        EXPECT_EQ(recorded_end_code(static_cast<kernel::StopReason>(code)), expected[code]) << int(code);
}

TEST(TurnDuration, SumsCarryNanosecondsAndSaturate) {
    struct Case {
        TurnDuration a, b, sum;
    };
    const std::uint64_t max = ~std::uint64_t{0};
    // 1.6 s + 2.4 s carries into {4, 0}. At the upper end max - 1 plus 1 still fits, but a carry
    // alone can overflow: 600'000'000 + 400'000'000 ns on top of max seconds gives the longest
    // duration.
    const Case cases[] = {
        {{1, 500'000'000}, {2, 400'000'000}, {3, 900'000'000}},
        {{1, 600'000'000}, {2, 400'000'000}, {4, 0}},
        {{0, 999'999'999}, {0, 999'999'999}, {1, 999'999'998}},
        {{max - 1, 0}, {1, 0}, {max, 0}},
        {{max, 0}, {1, 0}, kLongestTurnDuration},
        {{max, 600'000'000}, {0, 400'000'000}, kLongestTurnDuration},
        {{0, 0}, {0, 0}, {0, 0}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(add_turn_durations(c.a, c.b), c.sum) << c.a.seconds << "." << c.a.nanos;
        EXPECT_EQ(add_turn_durations(c.b, c.a), c.sum);
    }
}

TEST(TurnDuration, ElapsedTimeIsNeverNegative) {
    using namespace std::chrono;
    const Clock::MonoTime start{seconds(100)};
    EXPECT_EQ(turn_duration_between(start, start + milliseconds(2500)), (TurnDuration{2, 500'000'000}));
    EXPECT_EQ(turn_duration_between(start, start), TurnDuration{});
    // An end before the start gives zero instead of a huge unsigned value.
    EXPECT_EQ(turn_duration_between(start, start - seconds(1)), TurnDuration{});
}

}  // namespace
}  // namespace quorvel::coding::runtime
