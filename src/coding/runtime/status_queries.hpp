// Read-only questions a front end asks a live runtime: the pending security policy intervention
// and the progress of the goal and the loop.
#pragma once

#include <memory>
#include <optional>

#include "coding/runtime/live_event.hpp"
#include "coding/runtime/runtime_command.hpp"

namespace quorvel::coding::runtime {

struct RuntimeState;

struct GoalAndLoopStatusAnswer {
    std::shared_ptr<const GoalProgress> goal;  // none without an active goal
    std::optional<live::LoopProgress> loop;
};

// Answered in every phase in which commands are taken; none when nothing is pending.
void answer_pending_intervention(const RuntimeState& state, command::PendingPolicyIntervention& request);
// `Busy` for a stale generation.
void answer_goal_and_loop_status(const RuntimeState& state, command::GoalAndLoopStatus& request);

}  // namespace quorvel::coding::runtime
