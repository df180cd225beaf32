// The driver's end of the agent handle, the `agent-handle` seam that hands it out once, and
// `agent::attach_driver`, which gives any agent a runner and a driver's end of its own.
#pragma once

#include <optional>
#include <string_view>
#include <variant>

#include "base/async/channel.hpp"
#include "base/async/oneshot.hpp"
#include "base/guarded.hpp"
#include "harness/agent.hpp"
#include "harness/frontend.hpp"
#include "harness/handle/shared.hpp"
#include "plexus/context.hpp"

namespace quorvel::harness::handle {

using MessageSender = async::Sender<frontend::FrontEndMessage>;
using MessageReceiver = async::Receiver<frontend::FrontEndMessage>;
using DoneSender = async::OneshotSender<std::monostate>;
using DoneReceiver = async::OneshotReceiver<std::monostate>;

// What the driver holds. Dropping it lets go: the front end's run ends and, once the front end
// has dropped its own sending end, the runner's message queue closes and the runner ends.
struct AgentHandle {
    MessageSender messages;
    EventReceiver events;
    DoneSender done;

    // Never waits; false once the runner has ended.
    bool send(frontend::FrontEndMessage message) {
        return messages.try_send(std::move(message)) == async::TrySend::sent;
    }
};

// The content of the `agent-handle` seam.
class HandleSlot {
public:
    explicit HandleSlot(AgentHandle handle) { *slot.lock() = std::move(handle); }
    Guarded<std::optional<AgentHandle>> slot{"handle poisoned"};
};

namespace seams {
struct AgentHandleSeam {
    static constexpr std::string_view name = "agent-handle";
    using Service = HandleSlot;
};
}  // namespace seams

// The handle, the first time; none after that.
std::optional<AgentHandle> take(HandleSlot& slot);

// What `agent::attach_driver` gives: the driver's end, and a signal that fires once the runner
// has ended, which it does after the driver's end is dropped (or a `Close` was sent).
struct DriverHandle {
    AgentHandle handle;
    DoneReceiver finished;
};

}  // namespace quorvel::harness::handle

namespace quorvel::harness::agent {

// Starts a runner for `agent` with no question broker of its own (its questions reach a driver
// only through a handle row of its tree) and returns the driver's end. On a runtime thread.
handle::DriverHandle attach_driver(const plexus::Context& ctx, AgentRef agent);

}  // namespace quorvel::harness::agent
