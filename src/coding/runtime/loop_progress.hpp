// The live state of a repeating loop run and the progress it publishes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/async/cancel.hpp"
#include "base/clock.hpp"
#include "coding/runtime/live_event.hpp"

namespace quorvel::coding::runtime {

// The one live loop: its prompt, its pace (a fixed interval, or none when the model schedules each
// round), when it started, how many rounds it has run of how many it may, and what it last said.
struct LoopController {
    std::uint64_t id = 0;
    std::string prompt;
    std::optional<std::uint32_t> interval_secs;
    std::optional<std::string> last_reason;
    Clock::MonoTime started_at{};
    Clock::WallTime started_wall{};
    // Cancelled when the loop ends; it ends the loop's pending round timer.
    async::CancelToken token;
    std::uint32_t round = 0;
    std::uint32_t round_limit = 0;  // 0: no limit
    bool active = false;
};

namespace loop {
// The prompt, the last reason (as the only line, when there is one), the whole seconds since the
// start, the round and whether the loop still runs.
live::LoopProgress progress_snapshot(const LoopController& loop, Clock::MonoTime now);
// Ends the loop: its token is cancelled, it is inactive and `reason` is its last text. Answers its
// final progress.
live::LoopProgress end(LoopController& loop, std::string reason, Clock::MonoTime now);
}  // namespace loop

}  // namespace quorvel::coding::runtime
