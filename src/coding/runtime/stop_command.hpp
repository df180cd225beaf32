// The person's stop button: ends the loop, withdraws the turn's open requests and cancels a running
// turn, whose own end later clears the pending cancellation.
#pragma once

#include "base/async/task.hpp"
#include "coding/runtime/runtime_command.hpp"
#include "coding/runtime/status_word.hpp"

namespace quorvel::coding::runtime {

struct RuntimeState;
struct HeldTurn;

namespace turn {
// Sends the cancel engine command and, when that was taken, the snapshot request; true when the
// snapshot request was taken too.
bool interrupt(RuntimeState& state);
// Publishes the end of a turn a goal or a loop held, with `code` and `record`: the turn, its
// pending cancellation and its end code are forgotten and the runtime settles in `phase`.
void end_held(RuntimeState& state, HeldTurn held, std::uint8_t code, RuntimePhase phase,
              std::optional<TurnRecord> record = std::nullopt);
// Takes the held turn, if any, out of the runtime and publishes its end with `code` and the
// runtime's turn record.
void end_held_turn(RuntimeState& state, std::uint8_t code, RuntimePhase phase);
// The held turn ends cancelled (end code 8) and the runtime is idle.
void release_held(RuntimeState& state, HeldTurn held);
// Input delivered from the held turn starts the next turn of the same run: the held turn goes
// without an end of its own, the pending end code and the turn's accounting are cleared.
void continue_from_held(RuntimeState& state);
}  // namespace turn

// Stop (tag 8). Answers before a running turn has ended; input is refused `Busy` until it has. Waits
// for the `team` tool's members to stop first (at most their cancellation grace).
async::Task<void> stop_work(RuntimeState& state, command::Stop& request);

}  // namespace quorvel::coding::runtime
