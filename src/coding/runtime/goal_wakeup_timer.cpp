// The goal recovery wake-up timer.
#include "coding/runtime/goal_wakeup_timer.hpp"

#include <chrono>
#include <algorithm>

#include "base/async/clock_sleep.hpp"
#include "base/async/runtime.hpp"

// g++ 12 reports Asio's own coroutine frame allocator as mismatched; the pairing is Asio's and correct.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quorvel::coding::runtime {

bool wakeup_is_current(const GoalController* goal, const GoalWakeup& wakeup, std::uint64_t runtime_epoch,
                       bool turn_held) {
    return goal != nullptr && goal->active && goal->recovery_kind.has_value() && wakeup.ticket[0] == runtime_epoch &&
           wakeup.ticket[1] == goal->serial && wakeup.ticket[2] == goal->recovery_generation && turn_held;
}

async::Task<void> goal_wakeup_timer(async::Sender<GoalWakeup> wakeups, GoalTicket ticket, async::CancelToken token,
                                    std::uint64_t delay_secs, Clock& clock) {
    if (token.is_cancelled()) co_return;
    // Ten years: far beyond any back-off, and short enough that now + delay cannot overflow a timer.
    constexpr std::uint64_t kLongestSecs = 315'360'000;
    const auto delay = std::chrono::seconds(std::min(delay_secs, kLongestSecs));
    auto sleep = async::sleep_on(clock, delay, token);
    Result<void> slept = co_await std::move(sleep);
    if (!slept || token.is_cancelled()) co_return;
    (void)wakeups.try_send(GoalWakeup{ticket});
}

void spawn_goal_wakeup(async::Sender<GoalWakeup> wakeups, std::uint64_t epoch, const GoalController& goal,
                       std::uint64_t delay_secs, Clock& clock) {
    const GoalTicket ticket{epoch, goal.serial, goal.recovery_generation};
    async::spawn(goal_wakeup_timer(std::move(wakeups), ticket, goal.recovery_token, delay_secs, clock), "goal wake-up");
}

}  // namespace quorvel::coding::runtime

#pragma GCC diagnostic pop
