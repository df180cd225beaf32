// The one task the runtime runs beside itself on its own behalf (the next-prompt suggestion), kept
// so that a transaction that takes the agent away can abort it.
#pragma once

#include <optional>
#include <utility>

#include "base/async/cancel.hpp"

namespace quorvel::coding::runtime {

// The task gives up once `cancel` is cancelled; what it still sends afterwards is stale and dropped.
struct BackgroundTaskHandle {
    async::CancelToken cancel;
};

// Aborts the held task, if any, and empties the slot.
inline void abort_background_task(std::optional<BackgroundTaskHandle>& slot) {
    if (std::optional<BackgroundTaskHandle> held = std::exchange(slot, std::nullopt)) held->cancel.cancel();
}

}  // namespace quorvel::coding::runtime
