// Checkpoint upkeep at the loop top, restore at a binding, and the goal's end when the checkpoint
// can no longer be trusted.
#include "coding/runtime/goal_checkpoint_upkeep.hpp"

#include <utility>

#include "capabilities/session/paths.hpp"
#include "coding/runtime/goal_checkpoint.hpp"
#include "coding/runtime/runtime_state.hpp"
#include "coding/runtime/runtime_task_commands.hpp"
#include "coding/runtime/stop_command.hpp"

namespace quorvel::coding::runtime::goal_checkpoint {

namespace upkeep_detail {

// The stored session the parts are bound to; null without parts or one.
const parts::SessionBinding* bound_session(const RuntimeState& state) {
    if (!state.parts) return nullptr;
    const parts::SessionBinding& session = state.parts->session;
    return session.session_id && session.session_store ? &session : nullptr;
}

// Checked at every loop pass, so it compares what it has before building any path.
bool same_binding(const parts::SessionBinding* session, const std::optional<CheckpointBinding>& current) {
    if (!session || !current) return !session && !current;
    return *session->session_id == current->session_id &&
           session->session_store->dir.native() == current->sessions_dir.native();
}

// The index path names the binding: unlike the metadata path it stays the same when a new
// session's files are written at its first turn.
std::optional<CheckpointBinding> binding_of(const RuntimeState& state, const parts::SessionBinding* session) {
    if (!session) return std::nullopt;
    auto key = capabilities::session::index_path(session->session_store->dir, *session->session_id);
    if (!key) return std::nullopt;
    return CheckpointBinding{std::move(*key), session->session_store->dir, *session->session_id,
                             state.config.settings.working_dir, session->event_session};
}

// A new session whose files are written at its first turn has nothing stored yet, and cannot be
// written beside before that.
bool session_files_pending(const RuntimeState& state) {
    return state.parts && state.parts->session.pending_session.has_value();
}

std::optional<std::string> write(RuntimeState& state) {
    if (session_files_pending(state)) return std::nullopt;
    return write_checkpoint(state.goal_checkpoint, *state.ends.emitter.latest_goal_progress, *state.clock);
}

void restore_goal(RuntimeState& state, GoalProgress progress) {
    if (progress.phase == GoalPhase::Satisfied || progress.phase == GoalPhase::Ended) {
        // A finished goal only feeds the report.
        *state.ends.emitter.latest_goal_progress->lock() = std::make_shared<const GoalProgress>(std::move(progress));
        return;
    }
    ++state.goal_loop_ids;
    state.goal = goal::restore_from_checkpoint(state.goal_loop_ids, progress, state.clock->mono_now());
    publish_goal_progress(state, *state.goal);
}

void release_held_turn(RuntimeState& state) {
    std::optional<HeldTurn> held = std::exchange(state.held_turn, std::nullopt);
    if (!held) return;
    const std::uint8_t code = held->end_reason;
    turn::end_held(state, std::move(*held), code, RuntimePhase::Idle);
}

// The checkpoint is unusable for this binding: nothing more is written, and a live goal stops
// rather than running on without a record.
void fail(RuntimeState& state, const std::string& failure) {
    state.goal_checkpoint.blocked_reason = failure;
    if (state.goal) {
        finish_goal(state, *state.goal, GoalOutcome::Failed, std::string(kGoalCheckpointUnusable) + failure);
        state.goal.reset();
        const bool held = state.held_turn.has_value();
        cancel_open_work(state);
        if (!held && state.turn_in_flight) {
            state.cancellation_pending = true;
            (void)engine::send_command(state, harness::frontend::Interrupt{});
        }
    }
    release_held_turn(state);
    emit(state, live::Notice{std::string(kGoalRestoreUnavailable) + failure});
}

}  // namespace upkeep_detail

void upkeep(RuntimeState& state) {
    namespace d = upkeep_detail;
    ControllerCheckpointState& checkpoint = state.goal_checkpoint;
    const parts::SessionBinding* session = d::bound_session(state);
    std::optional<std::string> failure;
    if (d::same_binding(session, checkpoint.binding)) {
        // A rebuild for the same session hands its lease on.
        if (session && checkpoint.binding->lease != session->event_session) checkpoint.binding->lease = session->event_session;
        failure = d::write(state);
    } else {
        std::optional<CheckpointBinding> next = d::binding_of(state, session);
        if (checkpoint.binding) {
            // The old session's own files decide; the parts already describe the new one.
            auto left = write_checkpoint(checkpoint, *state.ends.emitter.latest_goal_progress, *state.clock);
            if (left) emit(state, live::Notice{std::string(kLeavingSessionUnsaved) + *left});
        }
        checkpoint = ControllerCheckpointState{};
        checkpoint.binding = std::move(next);
        *state.ends.emitter.latest_goal_progress->lock() = nullptr;
        if (!checkpoint.binding || d::session_files_pending(state)) return;
        auto restored = read_back(checkpoint, *state.clock);
        if (!restored) {
            failure = restored.error().to_string();
        } else if (*restored) {
            d::restore_goal(state, std::move(**restored));
        }
    }
    if (failure) d::fail(state, *failure);
}

void save_at_stop(RuntimeState& state) {
    if (auto failure = upkeep_detail::write(state)) {
        emit(state, live::Notice{std::string(kGoalCheckpointSaveFailed) + *failure});
    }
    state.goal_checkpoint = ControllerCheckpointState{};
}

Result<void, RuntimeError> save_for_reply(RuntimeState& state) {
    if (auto failure = failure_error(state)) return std::move(*failure);
    if (auto failure = upkeep_detail::write(state)) return RuntimeError::goal_unavailable(std::move(*failure));
    return {};
}

std::optional<RuntimeError> failure_error(const RuntimeState& state) {
    if (!state.goal_checkpoint.blocked_reason) return std::nullopt;
    return RuntimeError::goal_unavailable(*state.goal_checkpoint.blocked_reason);
}

std::shared_ptr<const GoalProgress> live_goal_progress(const RuntimeState& state) {
    if (!state.goal) return nullptr;
    return std::make_shared<const GoalProgress>(goal::progress_snapshot(*state.goal, state.clock->mono_now()));
}

}  // namespace quorvel::coding::runtime::goal_checkpoint
