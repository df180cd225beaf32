// The timer between two rounds of a loop: it sleeps, then wakes the runtime for the next round,
// unless the loop ended first.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "base/async/cancel.hpp"
#include "base/async/channel.hpp"
#include "base/async/task.hpp"
#include "base/clock.hpp"

namespace quorvel::coding::runtime {

// The wake-up of a loop's next round; the runtime takes it only for the same generation and loop.
struct LoopWakeup {
    std::uint64_t generation = 0;
    std::uint64_t loop_id = 0;
    std::string prompt;
    std::string reason;
};

// The channel the loop timers send on and the runtime reads.
struct LoopWakeupFeed {
    async::Sender<LoopWakeup> sender;
    async::Receiver<LoopWakeup> receiver;

    static LoopWakeupFeed make();
    // Drops every wake-up still waiting, so that none of an earlier loop reaches a new one.
    void discard_waiting();
};

namespace loop_timer {

// Sleeps `delay` on `clock`; then sends `wakeup`, unless `token` was cancelled first (the wake-up
// is dropped then). A closed channel drops it too.
async::Task<void> run(Clock& clock, LoopWakeup wakeup, std::chrono::seconds delay, async::CancelToken token,
                      async::Sender<LoopWakeup> sender);

// Starts `run` as a detached task on the current asynchronous runtime.
void start(Clock& clock, LoopWakeup wakeup, std::chrono::seconds delay, async::CancelToken token,
           async::Sender<LoopWakeup> sender);

}  // namespace loop_timer

}  // namespace quorvel::coding::runtime
