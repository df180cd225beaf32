// Dispatch of the engine's events during a turn: pre-filter, forwarding and the handlers of each kind.
#pragma once

#include <optional>

#include "base/async/task.hpp"
#include "coding/runtime/engine.hpp"

namespace quorvel::coding::runtime {

struct RuntimeState;

// Every engine event the runtime task takes from the engine's stream.
async::Task<void> dispatch_kernel_event(RuntimeState& state, KernelEvent event);

// Publishes progress entries, context accounting and notices; returns the event when it goes on.
std::optional<KernelEvent> prefilter_kernel_event(RuntimeState& state, KernelEvent event);

}  // namespace quorvel::coding::runtime
