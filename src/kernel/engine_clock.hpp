// The engine's millisecond clock, and the default one: time elapsed since it was made.
#pragma once

#include <cstdint>

#include "base/clock.hpp"

namespace quorvel::kernel {

class EngineClock {
public:
    virtual ~EngineClock() = default;
    virtual std::uint64_t now_ms() const = 0;
};

class ElapsedClock final : public EngineClock {
public:
    explicit ElapsedClock(const Clock& clock = system_clock())
        : clock_(&clock), start_(clock.mono_now()) {}
    std::uint64_t now_ms() const override;

private:
    const Clock* clock_;
    Clock::MonoTime start_;
};

}  // namespace quorvel::kernel
