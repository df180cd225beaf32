// The goal and the loop as the runtime's handlers reach them, and the turn end they hold back.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "coding/runtime/goal_state.hpp"
#include "coding/runtime/turn_totals.hpp"
#include "kernel/message.hpp"

namespace quorvel::coding::runtime {

struct RuntimeState;

// The end of the last turn, kept while a goal or a loop decides what comes next.
struct HeldTurn {
    std::shared_ptr<const std::vector<kernel::Message>> messages;
    std::uint8_t end_reason = 0;
    TurnTotals totals;
};

// Publishes the goal's snapshot as it is now; the goal projection follows every publication.
void publish_goal_progress(RuntimeState& state, const GoalController& goal);

// Ends the goal with `outcome` and `reason`: its work is cancelled, it is inactive and its final
// snapshot is published. The caller drops it.
void finish_goal(RuntimeState& state, GoalController& goal, GoalOutcome outcome, std::string reason);

}  // namespace quorvel::coding::runtime
