// The loop's share of the runtime between rounds: a scheduled wake-up (select branch 4), the end of
// a round, and the loop wake-up that starts the next one (select branch 8).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "coding/runtime/loop_timer.hpp"
#include "coding/runtime/turn_totals.hpp"
#include "coding/runtime/wakeup.hpp"
#include "kernel/message.hpp"

namespace quorvel::coding::runtime {

struct RuntimeState;

namespace loop_continuation {

// Keeps the model's request as the round's pending wake-up (the latest wins); dropped without an
// active loop.
void take_scheduled_wakeup(RuntimeState& state, WakeupRequest request);

// The loop's share of a turn's end, when no goal is active: starts the timer of the next round and
// holds the turn (true), or ends the loop (false; the turn then ends as usual).
bool hold_turn_for_next_round(RuntimeState& state, std::uint8_t end_code,
                              std::shared_ptr<const std::vector<kernel::Message>> conversation,
                              const TurnTotals& totals);

// Starts the next round from the held turn, or ends the loop at its round limit; a wake-up of
// another generation or loop, or without a held turn, is dropped.
void take_loop_wakeup(RuntimeState& state, LoopWakeup wakeup);

}  // namespace loop_continuation

}  // namespace quorvel::coding::runtime
