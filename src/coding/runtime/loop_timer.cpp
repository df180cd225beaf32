// The loop round timer task.
#include "coding/runtime/loop_timer.hpp"

#include <utility>

#include "base/async/clock_sleep.hpp"
#include "base/async/runtime.hpp"

namespace quorvel::coding::runtime {

LoopWakeupFeed LoopWakeupFeed::make() {
    auto [sender, receiver] = async::make_unbounded_channel<LoopWakeup>();
    return LoopWakeupFeed{std::move(sender), std::move(receiver)};
}

void LoopWakeupFeed::discard_waiting() {
    bool ended = false;
    while (receiver.try_recv(ended)) {
    }
}

namespace loop_timer {

async::Task<void> run(Clock& clock, LoopWakeup wakeup, std::chrono::seconds delay, async::CancelToken token,
                      async::Sender<LoopWakeup> sender) {
    auto slept = co_await async::sleep_on(clock, delay, token);
    // An ended loop never gets its round, even when its delay passed at the same moment.
    if (!slept || token.is_cancelled()) co_return;
    (void)sender.try_send(std::move(wakeup));
}

void start(Clock& clock, LoopWakeup wakeup, std::chrono::seconds delay, async::CancelToken token,
           async::Sender<LoopWakeup> sender) {
    async::spawn(run(clock, std::move(wakeup), delay, std::move(token), std::move(sender)), "loop-timer");
}

}  // namespace loop_timer

}  // namespace quorvel::coding::runtime
