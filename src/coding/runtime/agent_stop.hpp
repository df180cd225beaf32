// Stopping the runtime's agent: ask the engine to stop, keep consuming what it still emits, give it
// a grace period, and report what was seen.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/async/task.hpp"
#include "coding/runtime/runtime_error.hpp"
#include "coding/runtime/turn_end_code.hpp"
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
    std::uint8_t end_code = kNoTurnEndCode;
    // A write of the session's events the persistence rows could not prove, read once stopped.
    std::optional<std::string> persistence_failure;
};

// Whether the team members are cancelled before the agent: transactions that replace the session's
// parts or end the runtime stop them; a provider change leaves them running.
enum class MemberStop { Keep, CancelFirst };

// Takes the engine out of the state (it is gone afterwards, whatever the outcome).
async::Task<StopOutcome> stop_active_agent(RuntimeState& state, MemberStop members = MemberStop::Keep);

// Keeps the engine (its tree is retuned, not closed): cancels the turn, asks for a conversation
// snapshot and takes the events that come until the snapshot has arrived or the grace has passed.
async::Task<StopOutcome> interrupt_for_snapshot(RuntimeState& state);

// After a stop that reported a persistence failure: the turn is dropped, the agent marked not
// ready, phase Stopped and a notice published; the failure comes back as `ReconfigureFailed`.
// Nothing happens without a failure.
std::optional<RuntimeError> settle_stopped_agent(RuntimeState& state, const StopOutcome& outcome);

}  // namespace quorvel::coding::runtime
