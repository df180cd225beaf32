// Log records of the start-up phases.
#include "coding/runtime/startup_trace.hpp"

#include "base/log.hpp"

namespace quorvel::coding::runtime::startup {

// Writes one log record when a start-up phase begins and one when it ends. phase_started hands out
// a PhaseTimer, and its finish passes the elapsed time on to phase_finished, which chooses the log
// level.
std::string_view outcome_name(PhaseOutcome outcome) {
    switch (outcome) {
        case PhaseOutcome::error: return "error";
        case PhaseOutcome::ok: return "ok";
        case PhaseOutcome::finished: return "finished";
    }
    return "error";
}

// The outcome `finished` says only that the phase ended, not whether it worked.
void PhaseTimer::finish() const { phase_finished(phase_, elapsed(), PhaseOutcome::finished); }

PhaseTimer phase_started(std::string_view phase, const Clock& clock) {
    QV_DEBUG(kTarget, "runtime startup phase started", {"phase", phase});
    return PhaseTimer(phase, clock.mono_now(), clock);
}

void phase_finished(std::string_view phase, std::chrono::nanoseconds elapsed, PhaseOutcome outcome) {
    using namespace std::chrono;
    const auto whole = duration_cast<seconds>(elapsed);
    const auto nanos = (elapsed - whole).count();
    // 1.25 s splits into 1 s and 250,000,000 ns, giving 1000 + 250 = 1250; parts of a millisecond
    // are cut off.
    const std::uint64_t elapsed_ms =
        static_cast<std::uint64_t>(whole.count()) * 1000 + static_cast<std::uint64_t>(nanos) / 1'000'000;
    // Exactly 100 ms is already logged at info.
    const bool quiet = whole.count() == 0 && nanos < 100'000'000 && outcome != PhaseOutcome::error;
    QV_LOG(quiet ? log::Level::debug : log::Level::info, kTarget, "startup phase finished",
           {"phase", phase}, {"elapsed_ms", elapsed_ms}, {"outcome", outcome_name(outcome)});
}

}  // namespace quorvel::coding::runtime::startup
