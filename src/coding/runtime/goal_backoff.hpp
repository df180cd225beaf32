// The goal recovery back-off: whether a failed model call or a failed evaluation is retried,
// after how long, and what the goal shows meanwhile; and the pause of a goal whose recovery gave up.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/clock.hpp"
#include "coding/runtime/goal_state.hpp"

namespace quorvel::coding::runtime {

// The jitter of one back-off step, in thousandths (800 to 1,000) for the episode's attempt
// number `next`; values outside that range are clamped.
using BackoffJitter = std::function<std::uint32_t(std::uint32_t next)>;

// A fresh random factor on every call, uniform over the 201 values 800..1,000.
BackoffJitter random_backoff_jitter();

// The answer of one back-off call: the wait in whole seconds, and whether a retry was scheduled.
struct RecoverySchedule {
    std::uint64_t delay_secs = 0;
    bool scheduled = false;

    bool operator==(const RecoverySchedule&) const = default;
};

namespace goal {

// One back-off step of the episode of `kind`: the short tier of doubling, jittered waits, then for
// provider failures the long-wait tier; never past the episode's windows or the goal's deadline.
// When scheduled, the goal's pending work is reset (its evidence flag kept) and it shows
// "recovering <Kind>: attempt a/m, retry in Ns"; when not, only the episode's counters may move.
RecoverySchedule schedule_recovery(GoalController& goal, GoalRecoveryKind kind, std::optional<std::uint64_t> retry_after_secs,
                                   Clock::MonoTime now, const BackoffJitter& jitter = random_backoff_jitter());

// Whether the time budget of the recovery of `kind` is spent at `now` (asked when its wake-up
// arrives): the long wait's window while one runs (spent at once without a configured long wait),
// else the short window from the episode's first failure (spent at once when none was recorded).
bool recovery_time_spent(const GoalController& goal, GoalRecoveryKind kind, Clock::MonoTime now);

// Keeps a goal for the person when its automatic continuation stops (a spent budget, a blocked
// recovery, a verdict that needs the person): pending work reset, inactive, PausedAtCap, outcome
// Stopped, marked retained, `reason`; the person's next message continues it with the recovery context.
void retain(GoalController& goal, std::string reason, Clock::MonoTime now);

}  // namespace goal

}  // namespace quorvel::coding::runtime
