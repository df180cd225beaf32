// What the goal and loop commands share: the refusals before a start, the first round sent to the
// runtime itself, and settling the turn when either is cleared.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "coding/runtime/runtime_command.hpp"
#include "coding/runtime/runtime_error.hpp"
#include "kernel/message.hpp"

namespace quorvel::coding::runtime {

struct RuntimeState;

namespace goal_loop {

inline constexpr std::string_view kFollowUpPending = "clear the pending follow-up before starting goal/loop";
inline constexpr std::string_view kClearedByUser = "cleared by user";

// The pending follow-up must be cleared first.
std::optional<RuntimeError> follow_up_refusal(const RuntimeState& state);
// A stale generation or a quiesced runtime, no runtime parts, an agent that is not ready, or a
// turn running that no goal or loop holds.
std::optional<RuntimeError> runtime_refusal(const RuntimeState& state, std::uint64_t generation);

// Sends the first round to the runtime as ordinary input of the current generation; its answer
// is not awaited, and a runtime that no longer takes commands drops it. It runs only while the goal
// or loop `owner` is still the active one.
void deliver_first_round(const RuntimeState& state, const std::shared_ptr<RuntimeCommandSender>& sender,
                         std::uint64_t owner, std::string text, std::vector<kernel::ImageContent> images);

// The start of a clear for a current generation: the background jobs of this generation are
// refreshed and the follow-up is dropped.
void forget_turn_extras(RuntimeState& state);

// The goal checkpoint as the commands reach it: the reason goals are unavailable, if one is
// recorded; writing it for a reply (`GoalUnavailable` with the failure).
std::optional<RuntimeError> checkpoint_refusal(const RuntimeState& state);
std::optional<RuntimeError> save_checkpoint(RuntimeState& state);

// After a clear: a held turn nothing was delivered into since is released (end code 8); one with
// input delivered since is dropped; a running turn is interrupted. `DeliveryFailed` when the
// interrupt could not reach the agent (which is then not ready, and the runtime stopped).
std::optional<RuntimeError> settle_turn(RuntimeState& state);

}  // namespace goal_loop

}  // namespace quorvel::coding::runtime
