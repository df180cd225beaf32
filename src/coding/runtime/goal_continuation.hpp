// The goal between its rounds: its share of a turn's end, the evaluator's verdict, the wait for
// background jobs the model asked for, and the release of the turn end it held back.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "coding/runtime/goal_verdict.hpp"
#include "coding/runtime/status_word.hpp"
#include "coding/runtime/turn_totals.hpp"
#include "kernel/message.hpp"

namespace quorvel::coding::runtime {

struct RuntimeState;

namespace goal_continuation {

inline constexpr std::string_view kLogTarget = "quorvel_coding::runtime";

// The goal's share of a turn's end, when a goal exists and is active. A cap reached rewrites
// `end_code` (MaxRounds or Timeout), as does a provider recovery whose budget is spent
// (ProviderError); true when the turn is held for an evaluation or a recovery, false when it ends
// as usual.
bool take_turn_end(RuntimeState& state, std::uint8_t& end_code,
                   std::shared_ptr<const std::vector<kernel::Message>> conversation, const TurnTotals& totals);

// A verdict of the evaluator (stale ones are dropped).
void take_verdict(RuntimeState& state, GoalVerdict verdict);

// When the wait for a watched background job must give up; none while no such wait is armed.
std::optional<Clock::MonoTime> background_wait_deadline(const RuntimeState& state);
// That deadline passed: the goal is paused at its cap, the jobs are no longer watched and the held
// turn ends with MaxRounds.
void on_background_deadline(RuntimeState& state);

// The kernel did not take the input that was to continue the goal from its held turn: the kernel
// is not ready, the goal ends as Failed, the held turn ends with ProviderError and the runtime is
// Stopped.
void fail_continuation_dispatch(RuntimeState& state);

// Starts an evaluation of the live goal over `messages` for the current generation and epoch.
void start_evaluator(RuntimeState& state, std::span<const kernel::Message> messages);

// At the loop top: a held turn whose evaluation a generation change overtook (its verdict will be
// dropped as stale), or whose wait for a requested background job it ended (the job is no longer
// watched), is evaluated again under the current generation, once the runtime is no longer
// quiesced.
void reevaluate_after_generation_change(RuntimeState& state);

// Takes the held turn out and publishes its end with `end_code`; the goal is removed unless it is
// kept paused for the person (PausedAtCap). The runtime settles in `phase`.
void release_held_turn(RuntimeState& state, std::uint8_t end_code, RuntimePhase phase = RuntimePhase::Idle);

}  // namespace goal_continuation

}  // namespace quorvel::coding::runtime
