// The live state of a repeating loop run and the progress it publishes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/async/cancel.hpp"
#include "base/clock.hpp"
#include "coding/runtime/live_event.hpp"

namespace quorvel::coding::runtime {

struct LoopController {
    std::string prompt;
    std::optional<std::string> last_reason;
    Clock::MonoTime started_at{};
    async::CancelToken token;
    std::uint32_t round = 0;
    bool active = false;
};

namespace loop {
// The prompt, the last reason (as the only line, when there is one), the whole seconds since the
// start, the round and whether the loop still runs.
live::LoopProgress progress_snapshot(const LoopController& loop, Clock::MonoTime now);
}  // namespace loop

}  // namespace quorvel::coding::runtime
