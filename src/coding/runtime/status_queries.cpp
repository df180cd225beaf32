// The pending intervention and goal-and-loop status queries.
#include "coding/runtime/status_queries.hpp"

#include "coding/runtime/policy_intervention.hpp"
#include "coding/runtime/runtime_state.hpp"

namespace quorvel::coding::runtime {

// Answers two read-only questions from the runtime's state: each function builds a fresh answer
// object and sends it through the request's reply, leaving the state unchanged. The intervention
// query takes no account of the generation, while the progress query refuses a stale one.
void answer_pending_intervention(const RuntimeState& state, command::PendingPolicyIntervention& request) {
    if (!state.pending_intervention) {
        (void)request.reply.send(Shared<PolicyInterventionRecord>());
        return;
    }
    auto record = std::make_shared<PolicyInterventionRecord>();
    record->id = state.pending_intervention->id;
    record->code = state.pending_intervention->code;
    // Actions travel as their raw enum values, so renumbering InterventionAction changes what
    // readers of the record receive.
    for (const kernel::session::InterventionAction action : state.pending_intervention->actions)
        record->actions.push_back(static_cast<std::uint8_t>(action));
    (void)request.reply.send(Shared<PolicyInterventionRecord>(std::move(record)));
}

void answer_goal_and_loop_status(const RuntimeState& state, command::GoalAndLoopStatus& request) {
    if (request.generation != state.generation) {
        (void)request.reply.send(RuntimeError::busy());
        return;
    }
    auto answer = std::make_shared<GoalAndLoopStatusAnswer>();
    // A goal that is present but inactive is left out, whereas a loop is reported whenever one is
    // present.
    if (state.goal && state.goal->active)
        answer->goal = std::make_shared<const GoalProgress>(goal::progress_snapshot(*state.goal, state.clock->mono_now()));
    if (state.loop) answer->loop = loop::progress_snapshot(*state.loop, state.clock->mono_now());
    (void)request.reply.send(Shared<GoalAndLoopStatusAnswer>(std::move(answer)));
}

}  // namespace quorvel::coding::runtime
