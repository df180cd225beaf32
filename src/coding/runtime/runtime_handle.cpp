// Closed checks, status reads and hand-over snapshots of a runtime handle.
#include "coding/runtime/runtime_handle.hpp"

namespace quorvel::coding::runtime {

bool RuntimeHandle::is_closed() const {
    if (lifecycle.get().state != kLifecycleRunning) return true;
    return commands.is_closed();
}

RuntimeStatus RuntimeHandle::status() const { return status_word->read(); }

std::variant<LiveView, RuntimeError> RuntimeHandle::handover_snapshot() const {
    auto view = live_view->lock();
    if (!view->state || !view->recording) return RuntimeError::unavailable();
    // A runtime that ended, or whose last word is its final stop, has nothing left to hand over;
    // calling it busy would have the caller wait for ever.
    const RuntimeStatus now = status();
    if (is_closed() || phase_is_final(now.phase)) return RuntimeError::unavailable();
    if (now.generation != view->generation || phase_is_busy(now.phase)) return RuntimeError::busy();
    return *view;
}

}  // namespace quorvel::coding::runtime
