// The conversation replacement transaction: entry checks, the fast path that keeps a live agent
// whose log can follow, and the slow path that stops the agent, commits, and starts it again.
#include "coding/runtime/replace_conversation.hpp"

#include <utility>

#include "coding/runtime/agent_stop.hpp"
#include "coding/runtime/conversation_switch.hpp"
#include "coding/runtime/prompt_suggestion_task.hpp"
#include "coding/runtime/runtime_task_commands.hpp"
#include "coding/runtime/session_log.hpp"
#include "coding/runtime/session_mutation.hpp"
#include "coding/runtime/snapshot.hpp"
#include "coding/runtime/undo_records.hpp"
#include "harness/agent.hpp"

namespace quorvel::coding::runtime {

namespace replace_conversation_detail {

// Goes out both in the OperationStarted event and in the reply that complete_switch builds, so the
// two carry the same number.
constexpr std::uint8_t kReplaceOperation = 5;

// Holds references only, so the state, the command and its replacement must outlive run().
// replace_conversation keeps this object in its own coroutine frame and awaits run() to the end.
struct Replacing {
    RuntimeState& state;
    command::ReplaceConversation& command;
    const ConversationReplacement& replacement;

    // Hands the live agent to the commit, so success needs neither a stop nor a restart.
    async::Task<void> fast(std::shared_ptr<harness::Agent> agent) {
        auto committed = co_await commit_session_mutation(mutation_binding(state), replacement.expected,
                                                          replacement.target, std::move(agent));
        if (committed) {
            (void)command.reply.send(complete_switch(state, kReplaceOperation));
            co_return;
        }
        SessionMutationError error = std::move(committed).error();
        // An uncertain error means the stored conversation can't be relied on, so the runtime
        // closes and ends in Stopped. With any other error the agent is kept and the phase goes
        // back to Idle.
        if (error.uncertain) {
            state.stop_reason = error.message;
            (void)engine::send_command(state, harness::frontend::Close{});
            drop_agent(state);
            publish_phase(state, RuntimePhase::Stopped);
        } else {
            publish_phase(state, RuntimePhase::Idle);
        }
        (void)command.reply.send(RuntimeError::reconfigure_failed(std::move(error.message)));
    }

    async::Task<void> slow() {
        cancel_open_work(state);
        StopOutcome outcome = co_await stop_active_agent(state, MemberStop::CancelFirst);
        // Snapshot waiters are answered from the stop outcome before it is judged, so they get
        // their answer even when the stop turns out to have failed and this path returns early.
        co_await answer_snapshot_waiters(state, outcome);
        if (auto failed = settle_stopped_agent(state, outcome)) {
            // A persistence failure is the more telling reason and wins over the general error
            // text, while the requester still receives the error itself.
            state.stop_reason = outcome.persistence_failure.value_or(failed->text());
            (void)command.reply.send(*failed);
            co_return;
        }
        refresh_memory_snapshot(state.parts->session, outcome, state.in_memory_conversation);
        // Must be taken ahead of the commit, because the rollback further down needs the
        // conversation as it stood before the replacement.
        std::shared_ptr<const kernel::SessionSnapshot> before = co_await conversation_before(state);

        auto committed = co_await commit_session_mutation(mutation_binding(state), replacement.expected,
                                                          replacement.target, nullptr);
        // The failure that ended the attempt, from the commit or from the restart after it. Past
        // this chain it is always set, as the success branch returns.
        std::optional<SessionMutationError> first;
        if (!committed) {
            first = std::move(committed).error();
        } else if (auto started = co_await restart_agent(state); !started) {
            first = SessionMutationError{started.error().message()};
        } else {
            (void)command.reply.send(complete_switch(state, kReplaceOperation));
            co_return;
        }

        std::optional<std::string> rollback_error;
        // Only a commit that went through has anything to undo, so this runs when the restart
        // failed. Moving the error out above leaves `committed` still testing false.
        if (committed && before) {
            auto undone = co_await roll_back_session_mutation(mutation_binding(state), *before, replacement.target,
                                                              std::move(*committed));
            if (!undone) rollback_error = std::move(undone).error().message;
        }
        FailedSwitch failed{first->message, std::move(rollback_error), std::nullopt, {},
                            "conversation restore rollback failed: "};
        // Uncertainty outranks a failed rollback as the stop reason. If the restart fails and the
        // rollback then reports "disk full", the reason becomes "snapshot rollback persistence
        // failed: disk full", and the notice below puts its own prefix before that. With neither,
        // both stay empty.
        if (first->uncertain) {
            failed.stop_reason = first->message;
        } else if (failed.rollback_error) {
            failed.stop_reason = "snapshot rollback persistence failed: " + *failed.rollback_error;
        }
        if (failed.stop_reason)
            failed.stop_notice = "conversation restore persistence failed; runtime stopped: " + *failed.stop_reason;
        RuntimeError answer = co_await end_failed_switch(state, std::move(failed));
        (void)command.reply.send(std::move(answer));
    }

    async::Task<void> run() {
        publish_phase(state, RuntimePhase::Switching);
        emit(state, live::OperationStarted{kReplaceOperation});
        // The fast path needs a runtime with no turn active or in flight and no keyed progress;
        // otherwise the agent isn't even looked up, and the null pointer leads to the slow path.
        const bool quiet = !state.active_turn && !state.turn_in_flight && !state.keyed_progress.busy();
        std::shared_ptr<harness::Agent> agent = quiet ? main_agent(state) : nullptr;
        if (agent && agent_log_can_follow(*agent, replacement.target.messages)) {
            co_await fast(std::move(agent));
        } else {
            co_await slow();
        }
    }
};

}  // namespace replace_conversation_detail

async::Task<void> replace_conversation(RuntimeState& state, command::ReplaceConversation& command) {
    // Refusals come before any change to the state or phase, so a refused command leaves the
    // runtime as it was.
    if (command.generation != state.generation || state.quiesced || state.transaction_in_progress) {
        (void)command.reply.send(RuntimeError::busy());
        co_return;
    }
    if (!state.parts) {
        (void)command.reply.send(RuntimeError::unavailable());
        co_return;
    }
    if (!command.replacement) {
        (void)command.reply.send(RuntimeError::reconfigure_failed("no replacement conversation was given"));
        co_return;
    }
    // A suggestion read from the conversation being replaced would no longer fit it.
    abort_prompt_suggestion(state);
    // No suspension point lies between the check of this flag and setting it, so another
    // replacement can't start in between; one that arrives while run() is suspended is answered
    // busy.
    state.transaction_in_progress = true;
    replace_conversation_detail::Replacing transaction{state, command, *command.replacement};
    co_await transaction.run();
    state.transaction_in_progress = false;
}

}  // namespace quorvel::coding::runtime
