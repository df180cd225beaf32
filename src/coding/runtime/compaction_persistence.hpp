// What the runtime does with the engine's compaction events before handling them: the notices the
// session store side left, a compaction that could not be made durable, and the event stream ending.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "coding/runtime/engine.hpp"

namespace quorvel::coding::runtime {

struct RuntimeState;

inline constexpr std::string_view kCompactionPersistencePrefix =
    "compaction persistence became uncertain; runtime stopped: ";
inline constexpr std::string_view kEventStreamClosed = "kernel event stream closed before snapshot terminal";
// Why the goal and the loop end with each.
inline constexpr std::string_view kCompactionPersistenceGoalEnd = "ended: compaction persistence became uncertain";
inline constexpr std::string_view kEventStreamClosedGoalEnd = "ended: kernel event stream closed";

// For a context accounting (33) or context notice (34) event: publishes a pending compaction
// notice and, for 34, takes the persistence error the store side left, if any.
std::optional<std::string> take_compaction_slots(RuntimeState& state, const KernelEvent& event);

// The runtime stops for good: the goal and the loop ended, waiters and requests answered, the turn
// closed as a provider error, the engine shut down, phase Stopped.
void stop_on_compaction_persistence_error(RuntimeState& state, const std::string& error);

// The engine's event stream ended: every waiter is answered, the goal and the loop end, and a
// running or held turn is closed with its pending end reason (a provider error when none); the
// stop sequence follows.
void close_after_event_stream_end(RuntimeState& state);

}  // namespace quorvel::coding::runtime
