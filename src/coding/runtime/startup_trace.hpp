// The start-up phase trace: each phase of starting a runtime logged with its time and outcome.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include "base/clock.hpp"

namespace quorvel::coding::runtime::startup {

inline constexpr std::string_view kTarget = "quorvel_coding::startup";

enum class PhaseOutcome : std::uint8_t { error = 0, ok = 1, finished = 2 };

// "error", "ok", "finished".
std::string_view outcome_name(PhaseOutcome outcome);

class PhaseTimer {
public:
    PhaseTimer(std::string_view phase, Clock::MonoTime started, const Clock& clock)
        : phase_(phase), started_(started), clock_(&clock) {}

    std::string_view phase() const { return phase_; }
    Clock::MonoTime started() const { return started_; }
    std::chrono::nanoseconds elapsed() const { return clock_->mono_now() - started_; }
    // Reports the phase as finished.
    void finish() const;

private:
    std::string_view phase_;  // a static text
    Clock::MonoTime started_;
    const Clock* clock_;
};

// Logs the start at debug level and returns the timer. `phase` must be a static text.
PhaseTimer phase_started(std::string_view phase, const Clock& clock = system_clock());

// Logs the end with its whole milliseconds. Quick phases (under 100 ms) that did not fail go to
// debug, so only slow or failed phases show in the default log.
void phase_finished(std::string_view phase, std::chrono::nanoseconds elapsed, PhaseOutcome outcome);

// Times `fn()` and reports it with the outcome `ok(result)` picks: ok or error.
template <typename F, typename IsOk>
auto timed_phase(std::string_view phase, const Clock& clock, F&& fn, IsOk&& ok) {
    const Clock::MonoTime started = clock.mono_now();
    auto result = fn();
    phase_finished(phase, clock.mono_now() - started, ok(result) ? PhaseOutcome::ok : PhaseOutcome::error);
    return result;
}

}  // namespace quorvel::coding::runtime::startup
