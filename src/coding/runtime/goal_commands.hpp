// The goal commands: start (47), round cap (48), clear (49), pause (9) and recheck (46).
#pragma once

#include "coding/runtime/runtime_command.hpp"

namespace quorvel::coding::runtime {

struct RuntimeState;

// Ends whatever goal, loop or held turn there was ("superseded by /goal"), installs and saves the
// new goal, answers, sends its condition to the runtime as the first round and, unless the round
// limit is pinned, starts the round-cap estimate.
void start_goal(RuntimeState& state, command::StartGoal& request);
// Applies an estimated round cap to the same, still active goal of the current generation.
void set_goal_round_cap(RuntimeState& state, const command::SetGoalRoundCap& request);
// Cancels the goal ("cleared by user"), settles the turn and saves the checkpoint.
void clear_goal(RuntimeState& state, command::ClearGoal& request);
// Pauses the goal; a running turn is stopped with its open requests answered empty.
void pause_goal(RuntimeState& state, command::PauseGoal& request);
// Evaluates the live goal's finished work again, or the saved goal's when none is live, without
// running the main task: the goal is active again and the turn is held for the evaluator.
void recheck_goal(RuntimeState& state, command::RecheckGoal& request);

}  // namespace quorvel::coding::runtime
