// How long a turn was active: whole seconds and nanoseconds, added with carry and saturation.
#pragma once

#include <cstdint>

#include "base/clock.hpp"

namespace quorvel::coding::runtime {

struct TurnDuration {
    std::uint64_t seconds = 0;
    std::uint32_t nanos = 0;  // below one second once normalised

    bool operator==(const TurnDuration&) const = default;
};

// Every seconds bit set and 999,999,999 nanoseconds: what a sum that overflows becomes.
inline constexpr TurnDuration kLongestTurnDuration{~std::uint64_t{0}, 999'999'999U};

// a + b with nanoseconds of a second or more carried into the seconds; saturates at the longest.
TurnDuration add_turn_durations(TurnDuration a, TurnDuration b);

// The time from `start` to `now`; zero when the clock reads earlier than the start.
TurnDuration turn_duration_between(Clock::MonoTime start, Clock::MonoTime now);

}  // namespace quorvel::coding::runtime
