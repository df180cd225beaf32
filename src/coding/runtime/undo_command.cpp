// The undo transaction: entry checks, the commit, the health check of a failed commit, and the
// agent carried along or stopped and started again on the shortened conversation.
#include "coding/runtime/undo_command.hpp"

#include <exception>
#include <utility>

#include "base/async/runtime.hpp"
#include "coding/runtime/agent_stop.hpp"
#include "coding/runtime/conversation_notices.hpp"
#include "coding/runtime/conversation_switch.hpp"
#include "coding/runtime/prompt_suggestion_task.hpp"
#include "coding/runtime/runtime_task_commands.hpp"
#include "coding/runtime/session_health_probe.hpp"
#include "coding/runtime/session_log.hpp"
#include "coding/runtime/session_mutation.hpp"
#include "coding/runtime/snapshot.hpp"
#include "coding/runtime/undo_records.hpp"
#include "harness/agent.hpp"

namespace quorvel::coding::runtime {

namespace undo_command_detail {

// Commits a planned undo to the stored session, then moves the runtime onto the shortened
// conversation. The entry checks refuse a stale or badly timed command before anything changes.
// After the commit, an agent whose log can follow the target is kept; otherwise the agent is
// stopped and started again, and a failed start tries to roll the commit back. Each outcome
// replies to the command, and the transaction flag stays set across the suspensions in between.
constexpr std::uint8_t kUndoOperation = 6;
constexpr std::string_view kProbePanicked = "native session health probe panicked";

// The health text a failed commit adds: none when the session's files still open (or there are
// none to open).
async::Task<std::optional<std::string>> probe_health(const RuntimeState& state) {
    const parts::SessionBinding& session = state.parts->session;
    if (!session.session_id || !session.session_store) co_return std::nullopt;
    // The directory and id are captured by value, so the probe on the blocking thread does not
    // touch the runtime state.
    auto probe = [dir = session.session_store->dir, id = *session.session_id]() -> std::optional<std::string> {
        try {
            return native_session_health_probe(dir, id);
        } catch (...) {
            // A probe that throws counts as a failed health check, which makes the failed commit
            // stop the runtime.
            return std::string(kProbePanicked);
        }
    };
    std::optional<std::string> failed = co_await async::spawn_blocking(probe);
    if (!failed) co_return std::nullopt;
    co_return "; canonical native session health check failed: " + *failed;
}

// Holds references only, so the state, the command and its request must outlive run(); commit_undo
// keeps this object in its own frame until run() has finished.
struct Undoing {
    RuntimeState& state;
    command::CommitUndo& command;
    const UndoCommitRequest& request;

    // The switch is completed first and the generation read afterwards, so the answer carries the
    // value the state holds once the switch is done.
    void answer_done() {
        complete_switch(state, kUndoOperation);
        auto answer = std::make_shared<UndoCommitAnswer>();
        answer->prompt = request.plan.prompt;
        answer->session = std::make_shared<const kernel::SessionSnapshot>(request.plan.target);
        answer->generation = state.generation;
        answer->prompt_number = request.plan.prompt_number;
        answer->prompt_count = request.plan.prompt_count;
        (void)command.reply.send(Shared<UndoCommitAnswer>(std::move(answer)));
    }

    async::Task<void> commit_failed(SessionMutationError error) {
        // A conflict is answered as busy without probing the files or stopping the runtime.
        if (error.conflict) {
            (void)command.reply.send(RuntimeError::busy());
            co_return;
        }
        std::optional<std::string> health = co_await probe_health(state);
        // Either sign is enough to stop: an uncertain error stops the runtime even if the probe
        // finds nothing, and a failed probe stops it even if the error was not marked uncertain.
        // With neither, only the command fails and the runtime goes on.
        if (error.uncertain || health) {
            const std::string reason = error.message + health.value_or(std::string());
            (void)engine::send_command(state, harness::frontend::Close{});
            stop_for_persistence(state, reason, "undo persistence could not be proven safe; runtime stopped: " + reason);
        }
        (void)command.reply.send(RuntimeError::reconfigure_failed(std::move(error.message)));
    }

    async::Task<void> restart(std::shared_ptr<const kernel::SessionSnapshot> before,
                              std::optional<SessionMutationReceipt> receipt) {
        // The snapshot waiters are handled before the stop is settled, so the early return for a
        // failed stop does not skip them.
        StopOutcome outcome = co_await stop_active_agent(state);
        co_await answer_snapshot_waiters(state, outcome);
        if (auto failed = settle_stopped_agent(state, outcome)) {
            state.stop_reason = outcome.persistence_failure.value_or(failed->text());
            (void)command.reply.send(*failed);
            co_return;
        }
        // The stop hands back the conversation as it was; a runtime without a stored session keeps
        // the committed one.
        if (!state.parts->session.session_id)
            state.in_memory_conversation = std::make_shared<const kernel::SessionSnapshot>(request.plan.target);
        auto started = co_await restart_agent(state);
        if (started) {
            answer_done();
            co_return;
        }
        const std::string first = started.error().message();
        std::optional<std::string> rollback_error;
        // The commit is already stored here, so a failed start has to undo it. With no known
        // earlier conversation there is nothing to go back to, and that is treated as a failed
        // rollback.
        if (before) {
            auto undone = co_await roll_back_session_mutation(mutation_binding(state), *before, request.plan.target,
                                                              std::move(receipt));
            if (!undone) rollback_error = undone.error().message;
        } else {
            rollback_error = "the conversation before the undo is not known";
        }
        FailedSwitch failed{first, rollback_error, std::nullopt, {}, "undo rollback failed: "};
        // The stop reason and notice are filled in only when the rollback failed; after a
        // successful one the failure carries just the start error.
        if (rollback_error) {
            failed.stop_reason = "undo rollback persistence failed: " + *rollback_error;
            failed.stop_notice = "undo rollback persistence failed; runtime stopped: " + *rollback_error;
        }
        RuntimeError answer = co_await end_failed_switch(state, std::move(failed));
        (void)command.reply.send(std::move(answer));
    }

    async::Task<void> run() {
        std::shared_ptr<harness::Agent> agent = main_agent(state);
        // Clearing the pointer has two effects: the commit gets no agent to carry along, and the
        // code after it takes the stop and restart path.
        if (agent && !agent_log_can_follow(*agent, request.plan.target.messages)) agent = nullptr;
        // What a rollback goes back to: the conversation the sender saw, which the commit checks is
        // still the stored one.
        std::shared_ptr<const kernel::SessionSnapshot> before = request.expected;
        // This must be read before the commit, which replaces the stored conversation. The commit
        // still gets the empty `expected`, so this fallback serves the rollback only.
        if (!before) before = co_await conversation_before(state);
        auto committed =
            co_await commit_session_mutation(mutation_binding(state), request.expected, request.plan.target, agent);
        if (!committed) {
            co_await commit_failed(std::move(committed).error());
            co_return;
        }
        // The phase changes only after the commit succeeded, so a refused undo never shows as a
        // switch.
        publish_phase(state, RuntimePhase::Switching);
        emit(state, live::OperationStarted{kUndoOperation});
        if (agent) {
            // The agent's log already holds the rewind; the model is told with its next input.
            state.pending_notes.push_back(rewind_notice());
            answer_done();
            co_return;
        }
        co_await restart(std::move(before), std::move(*committed));
    }
};

}  // namespace undo_command_detail

async::Task<void> commit_undo(RuntimeState& state, command::CommitUndo& command) {
    // The plan was made against one generation and revision, so a mismatch in either is refused
    // just like a running turn or another transaction.
    if (command.generation != state.generation || command.revision != state.conversation_revision ||
        state.active_turn || state.turn_in_flight || state.quiesced || state.keyed_progress.busy() ||
        state.transaction_in_progress) {
        (void)command.reply.send(RuntimeError::busy());
        co_return;
    }
    if (!state.parts) {
        (void)command.reply.send(RuntimeError::unavailable());
        co_return;
    }
    if (!command.request) {
        (void)command.reply.send(RuntimeError::reconfigure_failed("no undo was asked for"));
        co_return;
    }
    // A suggestion read from the conversation being replaced would no longer fit it.
    abort_prompt_suggestion(state);
    // Set before the first suspension, so a second undo handled while this one waits is answered
    // as busy.
    state.transaction_in_progress = true;
    undo_command_detail::Undoing transaction{state, command, *command.request};
    co_await transaction.run();
    state.transaction_in_progress = false;
}

}  // namespace quorvel::coding::runtime
