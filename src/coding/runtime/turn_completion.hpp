// Turn completion: the checks right after the engine reports a turn's end, the two failures that
// stop the runtime there, and the publication of the end once the turn's snapshot is handled.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "coding/runtime/turn_totals.hpp"
#include "kernel/stop_reason.hpp"

namespace quorvel::coding::runtime {

struct RuntimeState;

inline constexpr std::string_view kPersistenceStoppedPrefix =
    "session persistence became uncertain; runtime stopped: ";
inline constexpr std::string_view kSnapshotDeliveryFailed = "kernel snapshot command delivery failed";
// Why the goal and the loop end with each failure.
inline constexpr std::string_view kPersistenceUncertainGoalEnd = "ended: session persistence became uncertain";
inline constexpr std::string_view kSnapshotDeliveryFailedGoalEnd = "ended: kernel snapshot command delivery failed";

// The runtime stops serving the agent and keeps answering commands until it is released:
// `reason` becomes the stop reason (every later command but release is refused `Unavailable`),
// with `end_turn` the turn ends in its failure form with `message` (else the person is only shown
// it), a held turn is dropped, every snapshot waiter and open request is closed, the engine is
// stopped and dropped, and the phase is Stopped.
void stop_serving_agent(RuntimeState& state, std::string reason, const std::string& message, bool end_turn);

// Stops the turn's clock: its totals get the active time since it started, plus what an earlier
// engine turn of the same generation carried over.
void record_turn_active_time(RuntimeState& state);

// Publishes the session's new title and warning, records the turn's active time, stops the runtime
// when the session's events could not all be written, else asks the engine for the snapshot that
// closes the turn.
void complete_turn(RuntimeState& state, kernel::StopReason engine_reason);

// The turn is over: `TurnEnded` with its closing record, then phase Idle.
void publish_turn_end(RuntimeState& state, std::uint8_t end_code, std::uint64_t turn, TurnTotals totals);

}  // namespace quorvel::coding::runtime
