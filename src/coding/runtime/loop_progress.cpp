// The loop's progress record.
#include "coding/runtime/loop_progress.hpp"

#include <chrono>
#include <utility>

namespace quorvel::coding::runtime::loop {

// Turns a loop's state into the progress record that callers publish. Ending a loop changes its
// state first and then takes the same snapshot, so the final record shows it inactive with its
// closing reason.
live::LoopProgress progress_snapshot(const LoopController& loop, Clock::MonoTime now) {
    live::LoopProgress progress;
    progress.prompt = loop.prompt;
    if (loop.last_reason) progress.lines.push_back(*loop.last_reason);
    // A start later than `now` counts as zero, as a negative span would become a huge unsigned
    // number. 2.9 seconds are reported as 2.
    const auto elapsed = now > loop.started_at ? now - loop.started_at : Clock::MonoTime::duration::zero();
    progress.elapsed_secs = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count());
    progress.rounds = loop.round;
    progress.active = loop.active ? 1 : 0;
    return progress;
}

live::LoopProgress end(LoopController& loop, std::string reason, Clock::MonoTime now) {
    loop.token.cancel();
    loop.active = false;
    loop.last_reason = std::move(reason);
    return progress_snapshot(loop, now);
}

}  // namespace quorvel::coding::runtime::loop
