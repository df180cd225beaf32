// The timer that wakes the runtime when a goal's recovery retry is due.
#pragma once

#include <cstdint>

#include "base/async/cancel.hpp"
#include "base/async/channel.hpp"
#include "base/async/task.hpp"
#include "base/clock.hpp"
#include "coding/runtime/goal_state.hpp"
#include "coding/runtime/goal_verdict.hpp"

namespace quorvel::coding::runtime {

// The wake-up message: the ticket the timer was started with (runtime epoch, goal serial,
// recovery generation); the runtime acts on it only while it still matches the goal.
struct GoalWakeup {
    GoalTicket ticket{};

    bool operator==(const GoalWakeup&) const = default;
};

// Whether a wake-up still concerns `goal` (none when the runtime has no goal): an active goal with
// a recovery pending, the serial and recovery generation of the ticket, the runtime's current
// epoch, and a turn held for it. Anything else is stale and dropped.
bool wakeup_is_current(const GoalController* goal, const GoalWakeup& wakeup, std::uint64_t runtime_epoch,
                       bool turn_held);

// Sleeps `delay_secs` on `clock`, then sends the ticket; ends without sending when `token` is
// cancelled first (looked at before the sleep's end counts). A closed channel drops the message.
async::Task<void> goal_wakeup_timer(async::Sender<GoalWakeup> wakeups, GoalTicket ticket, async::CancelToken token,
                                    std::uint64_t delay_secs, Clock& clock);

// Starts the timer detached on the calling runtime thread with the goal's recovery token and the
// ticket (runtime epoch, goal serial, recovery generation): any later recovery reset cancels it.
void spawn_goal_wakeup(async::Sender<GoalWakeup> wakeups, std::uint64_t epoch, const GoalController& goal,
                       std::uint64_t delay_secs, Clock& clock = system_clock());

}  // namespace quorvel::coding::runtime
