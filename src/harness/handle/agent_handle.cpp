// Handing out the driver's end once, and attaching a driver to any agent.
#include "harness/handle/agent_handle.hpp"

#include <utility>

#include "harness/handle/runner.hpp"

namespace quorvel::harness::handle {

// The exchange runs under the slot's lock, so of two concurrent callers one gets the handle and
// the other gets none.
std::optional<AgentHandle> take(HandleSlot& slot) { return std::exchange(*slot.slot.lock(), std::nullopt); }

}  // namespace quorvel::harness::handle

namespace quorvel::harness::agent {

handle::DriverHandle attach_driver(const plexus::Context& ctx, AgentRef agent) {
    auto messages = async::make_unbounded_channel<frontend::FrontEndMessage>();
    auto events = async::make_unbounded_channel<frontend::FrontEndEvent>();
    auto done = async::make_oneshot<std::monostate>();
    auto finished = async::make_oneshot<std::monostate>();
    // The runner gets only a weak end of its own message queue; a strong one would keep the queue
    // open after the driver let go. The weak end must be made here, before `messages.first` is
    // moved into the handle below.
    handle::RunnerQueues queues{std::move(messages.second), messages.first.downgrade(), std::move(events.first),
                                std::move(finished.first)};
    handle::runner::spawn(ctx, std::move(agent), std::move(queues), /*broker=*/nullptr, /*owns_driver=*/false);
    return handle::DriverHandle{
        handle::AgentHandle{std::move(messages.first), std::move(events.second), std::move(done.first)},
        std::move(finished.second)};
}

}  // namespace quorvel::harness::agent
