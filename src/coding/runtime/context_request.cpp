// Keyed context requests and policy intervention answers.
#include "coding/runtime/context_request.hpp"

#include <algorithm>

#include "coding/runtime/runtime_state.hpp"

namespace quorvel::coding::runtime {

namespace context_request_detail {

// Passes keyed text to the engine or settles the pending policy intervention, in both cases only
// for a request of the runtime's current generation. Failure travels differently on the two paths:
// text that was not sent goes back inside a published event with a code, while an intervention
// request gets an answer or error through its reply. Both read and change the shared runtime
// state.
constexpr std::uint8_t kStaleOrQuiesced = 0;
constexpr std::uint8_t kNotSent = 2;
// The explaining action: the person reads it, the intervention stays open.
constexpr std::uint8_t kExplainOnlyAction = 2;

void publish_not_sent(RuntimeState& state, std::string text, std::uint8_t code) {
    live::ContextUsage usage;
    usage.sub_kind = live::ContextUsage::kRequestNotSent;
    usage.text = std::move(text);
    usage.code = code;
    emit(state, std::move(usage));
}

}  // namespace context_request_detail

void send_context_request(RuntimeState& state, command::ContextRequest& request) {
    namespace d = context_request_detail;
    // Tested before readiness, so a stale request gets code 0 even when the agent is not ready
    // either.
    if (request.generation != state.generation || state.quiesced) {
        d::publish_not_sent(state, std::move(request.text), d::kStaleOrQuiesced);
        return;
    }
    if (!state.agent_ready) {
        d::publish_not_sent(state, std::move(request.text), d::kNotSent);
        return;
    }
    // The command takes a copy because the text is needed afterwards: as the progress entry on
    // success, or inside the event on refusal. Progress is recorded only once the engine took the
    // command.
    if (engine::send_command(state, harness::frontend::Compact{request.text})) {
        state.keyed_progress.requested(std::move(request.text));
        return;
    }
    // Clearing readiness makes later requests stop at the check above instead of trying this
    // engine again.
    state.agent_ready = false;
    publish_phase(state, RuntimePhase::Stopped);
    d::publish_not_sent(state, std::move(request.text), d::kNotSent);
}

void resolve_policy_intervention(RuntimeState& state, command::ResolvePolicyIntervention& request) {
    // Comparing the whole status rejects an answer both when a turn is running and when the status
    // word still carries another generation.
    const RuntimeStatus idle{state.generation, RuntimePhase::Idle};
    if (request.generation != state.generation || state.ends.status_word->read() != idle) {
        (void)request.reply.send(RuntimeError::unavailable());
        return;
    }
    // Matching the id keeps an answer meant for an earlier intervention from settling a newer one.
    if (!state.pending_intervention || state.pending_intervention->id != request.intervention_id) {
        (void)request.reply.send(RuntimeError::no_pending_policy_intervention());
        return;
    }
    const auto& allowed = state.pending_intervention->actions;
    const bool offered = std::any_of(allowed.begin(), allowed.end(), [&](kernel::session::InterventionAction action) {
        return static_cast<std::uint8_t>(action) == request.action;
    });
    // Explaining is refused even when offered: with actions 0 and 2 on offer, 0 passes, 2 fails
    // here, and 1 fails as not offered. The intervention stays pending after a refusal.
    if (request.action == context_request_detail::kExplainOnlyAction || !offered) {
        (void)request.reply.send(RuntimeError::invalid_policy_recovery_action());
        return;
    }
    // `allowed` refers into the pending intervention, so this reset must follow its last use; the
    // event takes the id from the request.
    state.pending_intervention.reset();
    emit(state, live::PolicyInterventionResolved{request.intervention_id, request.action});
    (void)request.reply.send(RuntimeAnswer<void>());
}

}  // namespace quorvel::coding::runtime
