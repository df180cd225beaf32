// The agent runner: one task per driven agent that takes the driver's messages, starts turns and
// compactions, and answers through the event queue.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>
#include <variant>

#include "base/async/channel.hpp"
#include "base/async/oneshot.hpp"
#include "harness/agent.hpp"
#include "harness/frontend.hpp"
#include "harness/handle/shared.hpp"
#include "plexus/context.hpp"

namespace quorvel::harness::handle {

// The runner's ends of the queues between it and its driver.
struct RunnerQueues {
    async::Receiver<frontend::FrontEndMessage> messages;
    async::WeakSender<frontend::FrontEndMessage> slot;  // what the agent record's message slot gets
    EventSender events;
    // Sent once the runner task has ended, when someone waits for that.
    std::optional<async::OneshotSender<std::monostate>> finished;
};

namespace runner {

inline constexpr std::string_view kNoAgentLoop = "no `agent-loop` is mounted; nothing can run a turn";
// How long closing waits for a running turn before letting it go.
inline constexpr std::chrono::seconds kCloseWait{2};

// Starts the runner of `agent` on the calling runtime thread. Its subscriptions live in `ctx`'s
// realm and fiber. `broker` is null for runners without a driver of their own (team members and
// subagents); `owns_driver` (the handle's own agent) closes the driver when the runner closes.
void spawn(const plexus::Context& ctx, AgentRef agent, RunnerQueues queues, QuestionBroker broker,
           bool owns_driver);

}  // namespace runner

}  // namespace quorvel::harness::handle
