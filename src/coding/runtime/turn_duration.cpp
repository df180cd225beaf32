// Turn durations: carried nanoseconds and saturation at the longest representable duration.
#include "coding/runtime/turn_duration.hpp"

#include <chrono>

namespace quorvel::coding::runtime {

TurnDuration add_turn_durations(TurnDuration a, TurnDuration b) {
    constexpr std::uint64_t kNanosPerSecond = 1'000'000'000ULL;
    std::uint64_t nanos = std::uint64_t{a.nanos} + b.nanos;
    std::uint64_t seconds = a.seconds;
    // Either input may carry unnormalised nanoseconds; carry every whole second they hold.
    const std::uint64_t carried = nanos / kNanosPerSecond;
    nanos %= kNanosPerSecond;
    if (__builtin_add_overflow(seconds, b.seconds, &seconds) ||
        __builtin_add_overflow(seconds, carried, &seconds))
        return kLongestTurnDuration;
    return {seconds, static_cast<std::uint32_t>(nanos)};
}

TurnDuration turn_duration_between(Clock::MonoTime start, Clock::MonoTime now) {
    if (now <= start) return {};
    const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now - start).count();
    const auto total = static_cast<std::uint64_t>(elapsed);
    return {total / 1'000'000'000ULL, static_cast<std::uint32_t>(total % 1'000'000'000ULL)};
}

}  // namespace quorvel::coding::runtime
