// The provider deactivation command: entry checks, the live-tree and generic stop paths, and
// the unavailable state it leaves.
#include "coding/runtime/provider_deactivation.hpp"

#include <utility>

#include "coding/on_harness/coding_assembly.hpp"
#include "coding/on_harness/harness_retune.hpp"
#include "coding/runtime/agent_stop.hpp"
#include "coding/runtime/delegated_providers.hpp"
#include "coding/runtime/prompt_suggestion_task.hpp"
#include "coding/runtime/runtime_state.hpp"
#include "coding/runtime/runtime_task_commands.hpp"
#include "coding/runtime/session_log.hpp"
#include "coding/runtime/shared_operations.hpp"
#include "coding/runtime/snapshot.hpp"
#include "coding/team/team_manager.hpp"

namespace quorvel::coding::runtime {

namespace provider_deactivation_detail {

void drop_policy_intervention(RuntimeState& state) {
    if (std::optional<kernel::session::Intervention> pending = std::exchange(state.pending_intervention, std::nullopt))
        emit(state, live::PolicyInterventionCleared{pending->id});
}

async::Task<Result<on_harness::RetunePlan>> retune_to_signed_out(RuntimeState& state) {
    if (!state.harness_kit.assembly || !state.harness_kit.options)
        co_return Error("this runtime cannot retune its harness");
    on_harness::LiveHarness live{state.app, state.harness_kit.providers};
    co_return co_await on_harness::retune_signed_out(*state.harness_kit.assembly, live, *state.parts, state.config,
                                                     *state.harness_kit.options);
}

// Delegated work (subagents, code review) gets a provider that refuses every request.
void give_delegates_placeholders(RuntimeState& state) {
    if (!state.parts) return;
    const capabilities::provider::ProviderPtr placeholder = on_harness::signed_out_provider();
    (void)delegated_providers(*state.parts, state.config, placeholder);
    for (const parts::ProviderSlot& slot : {state.parts->review_slot, state.parts->subagent_slot}) {
        if (!slot) continue;
        if (auto locked = slot->try_lock()) **locked = placeholder;
    }
}

bool can_retune(const RuntimeState& state) { return state.parts && state.parts->session.session_id && state.app; }

// The live tree keeps its engine: the turn is cancelled and the conversation taken; the tree is
// then retuned onto the signed-out placeholder. False when the command was answered here.
async::Task<bool> stop_live_agent(RuntimeState& state, command::DeactivateProvider& request, StopOutcome& outcome) {
    // The members run on the provider being taken away: they stop before the lead's turn does.
    if (state.team_manager) co_await team::cancel_running_members(*state.team_manager, *state.clock);
    outcome = co_await interrupt_for_snapshot(state);
    // A stop whose writes could not be proven ends the runtime, as on the generic path.
    if (auto failed = settle_stopped_agent(state, outcome)) {
        co_await answer_snapshot_waiters(state, outcome);
        state.stop_reason = failed->text();
        (void)request.reply.send(*failed);
        co_return false;
    }
    if (can_retune(state)) {
        auto retuned = co_await retune_to_signed_out(state);
        if (!retuned) {
            co_await answer_snapshot_waiters(state, outcome);
            publish_phase(state, RuntimePhase::Idle);
            (void)request.reply.send(RuntimeError::reconfigure_failed(retuned.error().message()));
            co_return false;
        }
    }
    if (state.parts) refresh_memory_snapshot(state.parts->session, outcome, state.in_memory_conversation);
    give_delegates_placeholders(state);
    co_await answer_snapshot_waiters(state, outcome);
    co_return true;
}

async::Task<bool> stop_agent_generically(RuntimeState& state, command::DeactivateProvider& request,
                                         StopOutcome& outcome) {
    outcome = co_await stop_active_agent(state);
    co_await answer_snapshot_waiters(state, outcome);
    if (auto failed = settle_stopped_agent(state, outcome)) {
        state.stop_reason = failed->text();
        (void)request.reply.send(*failed);
        co_return false;
    }
    if (state.parts) refresh_memory_snapshot(state.parts->session, outcome, state.in_memory_conversation);
    // Nothing depends on the signed-out tree here: a failed retune leaves the tree as it was.
    if (can_retune(state)) (void)co_await retune_to_signed_out(state);
    give_delegates_placeholders(state);
    co_return true;
}

}  // namespace provider_deactivation_detail

async::Task<void> deactivate_provider(RuntimeState& state, command::DeactivateProvider& request) {
    namespace d = provider_deactivation_detail;
    const auto reason = static_cast<std::uint8_t>(request.reason);
    if (request.generation != state.generation || state.quiesced) {
        (void)request.reply.send(RuntimeError::busy());
        co_return;
    }
    if (!state.agent_ready && state.provider_reason == reason) {
        d::drop_policy_intervention(state);
        (void)request.reply.send(state.generation);
        co_return;
    }

    // The next-prompt suggestion would run on the provider being taken away.
    abort_prompt_suggestion(state);
    publish_phase(state, RuntimePhase::Switching);
    emit(state, live::OperationStarted{0});
    (void)end_goal_and_loop(state, RuntimePhase::Switching, kProviderDeactivatedReason);
    cancel_open_work(state);

    StopOutcome outcome;
    const bool live_tree = state.engine && state.app;
    const bool stopped = live_tree ? co_await d::stop_live_agent(state, request, outcome)
                                   : co_await d::stop_agent_generically(state, request, outcome);
    if (!stopped) co_return;

    advance_generation(state);
    state.agent_ready = false;
    state.provider.reset();
    state.provider_reason = reason;
    state.ends.provider_byte->store(static_cast<std::uint8_t>(reason + 1), std::memory_order_release);
    state.active_turn.reset();
    state.turn_in_flight = false;
    state.turn_record.reset();
    state.steered_history.clear();
    state.cancellation_pending = false;
    publish_phase(state, RuntimePhase::ProviderUnavailable);
    d::drop_policy_intervention(state);
    emit(state, live::ProviderStatus{static_cast<std::uint8_t>(outcome.timed_out ? 1 : 0), reason});
    (void)request.reply.send(state.generation);
}

}  // namespace quorvel::coding::runtime
