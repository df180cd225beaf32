// Publishing the queued notices.
#include "coding/runtime/queued_notices.hpp"

#include "coding/runtime/runtime_state.hpp"

namespace quorvel::coding::runtime {

// Swaps the whole queue out while holding the lock and emits only after releasing it, so a task
// calling push never waits on publishing.
void flush_queued_notices(RuntimeState& state) {
    std::vector<std::string> taken;
    {
        std::lock_guard hold(state.queued_notices->lock);
        taken.swap(state.queued_notices->texts);
    }
    for (std::string& text : taken) emit(state, live::Notice{std::move(text)});
}

}  // namespace quorvel::coding::runtime
