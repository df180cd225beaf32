// Stopping the runtime's agent: ask the engine to stop, keep consuming what it still emits, give it
// a grace period, and report what was seen.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "base/async/task.hpp"
#include "harness/frontend.hpp"

namespace quorvel::coding::runtime {

struct RuntimeState;

inline constexpr std::chrono::seconds kAgentStopGrace{5};

struct StopOutcome {
    // The last conversation snapshot the engine sent while stopping.
    std::shared_ptr<const harness::frontend::TranscriptView> snapshot;
    bool timed_out = false;
    // A snapshot arrived after a turn-end code had been seen.
    bool snapshot_verified = false;
    bool turn_ended = false;
    std::uint8_t end_code = 0xFF;
};

// How a turn-end code is recorded while stopping: 12 and 13 as 1, 14 as 5, any other as itself.
std::uint8_t stop_end_code(std::uint8_t code);

// Takes the engine out of the state (it is gone afterwards, whatever the outcome).
async::Task<StopOutcome> stop_active_agent(RuntimeState& state);

}  // namespace quorvel::coding::runtime
