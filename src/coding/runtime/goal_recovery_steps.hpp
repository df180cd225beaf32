// The goal's automatic recovery as the runtime runs it: scheduling a retry after a failed turn or
// evaluation, and acting on the wake-up when its delay has passed.
#pragma once

#include <cstdint>
#include <optional>

#include "coding/runtime/goal_state.hpp"
#include "coding/runtime/goal_wakeup_timer.hpp"

namespace quorvel::coding::runtime {

struct RuntimeState;
struct HeldTurn;

namespace goal_recovery {

// One back-off step of `kind` for the live goal: when scheduled, its wake-up timer runs, its
// progress is published and the schedule is logged; the delay, or none when the budget is spent.
std::optional<std::uint64_t> schedule_retry(RuntimeState& state, GoalRecoveryKind kind,
                                            std::optional<std::uint64_t> min_delay_secs);

// Whether a goal turn that ended with `end_code` failed in a way a retry may cure, going by the
// last provider failure's class.
bool failure_recoverable(const RuntimeState& state, std::uint8_t end_code);

// A recoverable failed turn: true when it is held for a retry; false when the budget is spent (the
// goal is retained and the turn ends with ProviderError).
bool start_provider_recovery(RuntimeState& state, HeldTurn failed);

// At the loop top: a recovery wait whose timer a generation change overtook (its wake-up will be
// dropped as stale) gets a timer for the rest of the wait under the current generation, once the
// runtime is no longer quiesced.
void rearm_after_generation_change(RuntimeState& state);

// A recovery wake-up (stale ones are ignored).
void take_wakeup(RuntimeState& state, const GoalWakeup& wakeup);

}  // namespace goal_recovery

}  // namespace quorvel::coding::runtime
