// Publishing and ending the runtime's goal.
#include "coding/runtime/goal_loop.hpp"

#include <utility>

#include "coding/runtime/runtime_state.hpp"

namespace quorvel::coding::runtime {

// Announces goal state as immutable shared snapshots, and ends a goal by changing the controller
// first and publishing afterwards.
void publish_goal_progress(RuntimeState& state, const GoalController& goal) {
    emit(state, live::GoalProgressChanged{
                    std::make_shared<const GoalProgress>(goal::progress_snapshot(goal, state.clock->mono_now()))});
}

void finish_goal(RuntimeState& state, GoalController& goal, GoalOutcome outcome, std::string reason) {
    goal.goal_token.cancel();
    goal::end_goal(goal, outcome, std::move(reason), state.clock->mono_now());
    // Must come last: the snapshot is computed from the controller, so an earlier one would still
    // show the goal as running.
    publish_goal_progress(state, goal);
}

}  // namespace quorvel::coding::runtime
