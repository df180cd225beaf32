// The steps shared by the commands that replace the runtime's conversation.
#include "coding/runtime/conversation_switch.hpp"

#include <utility>

#include "base/async/runtime.hpp"
#include "capabilities/session/load.hpp"
#include "coding/runtime/reconfigure.hpp"
#include "coding/runtime/runtime_task.hpp"
#include "coding/runtime/session_log.hpp"
#include "coding/runtime/session_mode.hpp"
#include "coding/runtime/session_warnings.hpp"
#include "coding/runtime/shared_operations.hpp"

namespace quorvel::coding::runtime {

namespace {

// Carries a conversation switch from reading the old conversation to a finished or failed end. A
// caller can fetch the conversation first, start an agent on the current parts, and then either
// complete the switch or end it as failed. The failure path reuses the restart and drop steps, so
// readiness, engine and app change together. All steps work on the same runtime state, and the
// published phase follows the changes to the agent.
constexpr std::string_view kNothingToCompose = "this runtime cannot compose a new harness";

}  // namespace

async::Task<std::shared_ptr<const kernel::SessionSnapshot>> conversation_before(RuntimeState& state) {
    const parts::SessionBinding& session = state.parts->session;
    if (session.session_id && session.session_store) {
        // Directory and id are captured by value, so the blocking read does not depend on the
        // runtime state while this coroutine is suspended.
        auto load = [dir = session.session_store->dir, id = *session.session_id]() {
            return capabilities::session::load_snapshot(dir, id);
        };
        auto stored = co_await async::spawn_blocking(load);
        if (stored) co_return std::make_shared<const kernel::SessionSnapshot>(std::move(*stored));
    }
    co_return state.in_memory_conversation;
}

// A rebuild can fail, succeed with nothing to install, or give a harness. The first two return an
// error before this function replaces the app or engine, leaving the caller to decide what becomes
// of the old agent.
async::Task<Result<void>> restart_agent(RuntimeState& state) {
    auto rebuilt = co_await rebuild_harness(state);
    if (!rebuilt) co_return Error(rebuilt.error().message());
    if (!*rebuilt) co_return Error(std::string(kNothingToCompose));
    state.app = std::move((*rebuilt)->app);
    state.harness_kit.providers = std::move((*rebuilt)->providers);
    // The engine is obtained from the app just installed, so this must follow the move into
    // `state.app`.
    state.engine = engine_of_app(state.app);
    state.agent_ready = true;
    co_return ok();
}

void drop_agent(RuntimeState& state) {
    state.engine.reset();
    state.app.reset();
    state.agent_ready = false;
}

// Advances the generation before anything is published, so the phase, the binding and the events
// after it belong to the new generation, and requests carrying the old one are turned away as
// stale.
RuntimeBinding complete_switch(RuntimeState& state, std::uint8_t operation) {
    advance_generation(state);
    state.steered_history.clear();
    state.turn_record.reset();
    state.cancellation_pending = false;
    state.open_requests.clear();
    state.answered_requests.clear();
    state.question_deadlines.clear();
    state.request_calls.clear();
    // The conversation changed under the goal questions: they are read again from its log.
    state.goal_questions = GoalQuestionRegistry{};
    ++state.conversation_revision;
    seed_memory_snapshot(state.parts->session, state.in_memory_conversation);
    publish_phase(state, RuntimePhase::Idle);
    // Built only after generation and revision have moved on; the caller gets the same binding
    // that was published.
    const RuntimeBinding binding = binding_identity(state.generation, state);
    emit_binding_envelope(state.ends.emitter, binding,
                          BoundParts{*state.parts, state.config, static_cast<std::uint8_t>(current_mode(*state.parts))});
    // The exchange empties the slot before the event goes out, so an answer to the old
    // intervention finds nothing pending.
    if (std::optional<kernel::session::Intervention> pending = std::exchange(state.pending_intervention, std::nullopt))
        emit(state, live::PolicyInterventionCleared{pending->id});
    publish_session_warnings(state);
    emit(state, live::OperationFinished{operation});
    return binding;
}

void stop_for_persistence(RuntimeState& state, std::string reason, std::string notice) {
    // The kept reason outlasts this call: `swap_kernel` checks it and then refuses a new engine,
    // staying Stopped.
    state.stop_reason = std::move(reason);
    drop_agent(state);
    publish_phase(state, RuntimePhase::Stopped);
    emit(state, transcript_event(harness::frontend::NoticeText{std::move(notice)}));
}

// Ends in one of three states: stopped for persistence without trying a restart, Idle on a fresh
// agent, or Stopped because the restart failed. The reply is an error in each case, since the
// switch itself did not go through.
async::Task<RuntimeError> end_failed_switch(RuntimeState& state, FailedSwitch failed) {
    if (failed.stop_reason) {
        stop_for_persistence(state, std::move(*failed.stop_reason), std::move(failed.stop_notice));
    } else if (auto restarted = co_await restart_agent(state); restarted) {
        publish_phase(state, RuntimePhase::Idle);
    } else {
        drop_agent(state);
        publish_phase(state, RuntimePhase::Stopped);
        emit(state, transcript_event(harness::frontend::NoticeText{std::string(failed.restart_failed) +
                                                                   restarted.error().message()}));
    }
    std::string text = std::move(failed.first_error);
    // With "commit failed" first and "disk full" from the rollback, the reply reads "commit
    // failed; snapshot restore failed: disk full". A restart error goes to the transcript only.
    if (failed.rollback_error) text += "; snapshot restore failed: " + *failed.rollback_error;
    co_return RuntimeError::reconfigure_failed(std::move(text));
}

}  // namespace quorvel::coding::runtime
