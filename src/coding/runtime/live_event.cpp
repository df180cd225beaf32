// Building and reading forwarded engine events.
#include "coding/runtime/live_event.hpp"

namespace quorvel::coding::runtime {

// The event is moved into one shared allocation, so copying the LiveEvent copies only a pointer.
LiveEvent transcript_event(KernelEvent event) {
    return live::Transcript{std::make_shared<const KernelEvent>(std::move(event))};
}

// The result is borrowed: use it before the last LiveEvent sharing it goes.
const KernelEvent* transcript_kernel_event(const LiveEvent& event) {
    const auto* transcript = std::get_if<live::Transcript>(&event);
    return transcript ? transcript->event.get() : nullptr;
}

}  // namespace quorvel::coding::runtime
