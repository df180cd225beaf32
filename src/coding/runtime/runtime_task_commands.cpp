// Taking one runtime command: admission, dispatch by tag, the commands this file answers itself,
// release and the stop sequence.
#include "coding/runtime/runtime_task_commands.hpp"

#include <exception>

#include "coding/runtime/account_usage_query.hpp"
#include "coding/runtime/agent_stop.hpp"
#include "coding/runtime/command_admission.hpp"
#include "coding/runtime/config_secrets.hpp"
#include "coding/runtime/context_request.hpp"
#include "coding/runtime/context_report.hpp"
#include "coding/runtime/deliver.hpp"
#include "coding/runtime/live_state.hpp"
#include "coding/runtime/loop_commands.hpp"
#include "coding/runtime/mcp_startup_wait.hpp"
#include "coding/runtime/mode_switch.hpp"
#include "coding/runtime/follow_up_command.hpp"
#include "coding/runtime/goal_commands.hpp"
#include "coding/runtime/goal_commands_shared.hpp"
#include "coding/runtime/goal_questions_answer.hpp"
#include "coding/runtime/goal_checkpoint_upkeep.hpp"
#include "coding/runtime/goal_report.hpp"
#include "coding/runtime/patch_import_command.hpp"
#include "coding/runtime/person_requests.hpp"
#include "coding/runtime/prompt_suggestion_task.hpp"
#include "coding/runtime/provider_deactivation.hpp"
#include "coding/runtime/rebuild.hpp"
#include "coding/runtime/reconfigure.hpp"
#include "coding/runtime/replace_conversation.hpp"
#include "coding/runtime/rewind_commands.hpp"
#include "coding/runtime/snapshot.hpp"
#include "coding/runtime/stop_command.hpp"
#include "coding/runtime/undo_command.hpp"
#include "coding/runtime/task_specs_command.hpp"
#include "coding/runtime/status_queries.hpp"
#include "coding/runtime/workspace_changes_command.hpp"

namespace quorvel::coding::runtime {

namespace runtime_task_commands_detail {

// Takes one command from admission to its reply and holds the two ways a runtime is wound up.
// take_command admits the command, serve_command picks the handler by tag, and the returned step
// tells the main loop whether to go on. The admitted command stays with take_command while its
// handler runs, so that a handler that throws can still be followed by an error reply.
// release_runtime stops the agent itself, sets agent_stopped and then runs run_stop_sequence,
// which stops the agent only if that flag is not set. Either way the parts are dropped before the
// lifecycle record is sent.
void answer_current_config(RuntimeState& state, command::CurrentConfig request) {
    if (!state.parts) {
        (void)request.reply.send(RuntimeError::unavailable());
    } else if (request.generation != state.generation) {
        (void)request.reply.send(RuntimeError::busy());
    } else {
        // Front ends read and copy the configuration; the keys stay with the runtime.
        (void)request.reply.send(std::make_shared<RuntimeConfig>(without_secrets(state.config)));
    }
}

// The handler of the admitted command's tag; handlers take the request by reference, so that its
// reply stays here.
async::Task<CommandStep> serve_command(RuntimeState& state, RuntimeCommand& admitted) {
    auto& request = admitted.request;
    // The tag has to agree with the alternative the request holds. On a mismatch std::get throws
    // std::bad_variant_access, which take_command turns into an error reply before passing it on.
    switch (admitted.tag()) {
        case 0: {
            auto& list = std::get<command::ListGoalQuestions>(request);
            (void)list.reply.send(goal_questions::list(state.goal_questions));
            break;
        }
        case 1: goal_questions::settle_answer_outcome(state, std::get<command::GoalAnswerOutcome>(request)); break;
        case 2: send_context_request(state, std::get<command::ContextRequest>(request)); break;
        case 3: {
            // Release is the one tag here that ends the task. Its generation is handed on because
            // release_runtime compares it with the current one before publishing a phase.
            const std::uint64_t generation = std::get<command::Release>(request).generation;
            co_await release_runtime(state, generation);
            co_return CommandStep::Released;
        }
        case 4: co_await deliver(state, std::get<command::Deliver>(request)); break;
        case 5: co_await answer_question(state, std::get<command::AnswerQuestion>(request)); break;
        case 6: resolve_policy_intervention(state, std::get<command::ResolvePolicyIntervention>(request)); break;
        case 7: co_await request_snapshot(state, std::get<command::RequestSnapshot>(request)); break;
        case 8: co_await stop_work(state, std::get<command::Stop>(request)); break;
        case 9: pause_goal(state, std::get<command::PauseGoal>(request)); break;
        case 10: co_await switch_mode(state, std::get<command::SwitchMode>(request)); break;
        case 11: answer_context_report(state, std::get<command::ContextReport>(request)); break;
        // This handler takes its request by value, so the reply moves into it and each of its
        // branches sends exactly one answer.
        case 14: answer_current_config(state, std::move(std::get<command::CurrentConfig>(request))); break;
        case 17: await_mcp_startup(state, std::move(std::get<command::AwaitMcpStartup>(request))); break;
        case 29: co_await reconfigure(state, std::get<command::Reconfigure>(request)); break;
        case 30: co_await deactivate_provider(state, std::get<command::DeactivateProvider>(request)); break;
        case 31: co_await rebuild_runtime(state, std::get<command::Rebuild>(request)); break;
        case 32: answer_pending_intervention(state, std::get<command::PendingPolicyIntervention>(request)); break;
        case 33: co_await commit_undo(state, std::get<command::CommitUndo>(request)); break;
        case 34: co_await list_rewind_points(state, std::get<command::RewindPoints>(request)); break;
        case 35: co_await prepare_rewind(state, std::get<command::PrepareRewind>(request)); break;
        case 36: answer_goal_and_loop_status(state, std::get<command::GoalAndLoopStatus>(request)); break;
        case 37: start_account_usage_query(state, std::move(std::get<command::DetachedQuery>(request))); break;
        case 38: co_await answer_follow_up(state, std::get<command::FollowUp>(request)); break;
        case 39: co_await answer_task_specs(state, std::get<command::TaskSpecs>(request)); break;
        case 40: co_await import_patch(state, std::get<command::ImportPatch>(request)); break;
        case 41: co_await answer_workspace_changes(state, std::get<command::WorkspaceChanges>(request)); break;
        case 42: co_await rewind_checkpoint(state, std::get<command::RewindCheckpoint>(request)); break;
        case 43: co_await finish_rewind(state, std::get<command::FinishRewind>(request)); break;
        case 44: co_await replace_conversation(state, std::get<command::ReplaceConversation>(request)); break;
        case 46: recheck_goal(state, std::get<command::RecheckGoal>(request)); break;
        case 47: start_goal(state, std::get<command::StartGoal>(request)); break;
        case 48: set_goal_round_cap(state, std::get<command::SetGoalRoundCap>(request)); break;
        case 49: clear_goal(state, std::get<command::ClearGoal>(request)); break;
        case 50: start_loop(state, std::get<command::StartLoop>(request)); break;
        case 51: clear_loop(state, std::get<command::ClearLoop>(request)); break;
        case 45: goal_report::answer(state, std::get<command::GoalReport>(request)); break;
        // Tags without a case, such as 12 or 15, are refused with an error made from the tag.
        default: {
            // The tag is read before the call because the command is moved in the same argument
            // list, and the order in which arguments are evaluated is not fixed.
            const std::uint8_t tag = admitted.tag();
            answer_with_error(std::move(admitted), state.ends.emitter, kRefusedAtAdmission, refused_command_error(tag));
            break;
        }
    }
    co_return CommandStep::Continue;
}

// The text tells the person that the runtime has exited and the goal was kept, and that progress
// should be checked after resuming the session before going on.
constexpr std::string_view kKeptAtExit = "运行时已退出，目标已保留；恢复会话后核对进度再续接。";

// A goal whose held turn waits for background work cannot wait past the runtime: it is saved
// paused, so the person checks the job's outcome before it goes on.
void pause_goal_waiting_for_background(RuntimeState& state) {
    // All three must hold: a goal exists, it waits for background work, and a turn is held for it.
    // In any other case the goal is left as it is.
    if (!state.goal || !state.goal->waiting_for_background || !state.held_turn) return;
    goal::pause(*state.goal, std::string(kKeptAtExit), state.clock->mono_now());
    publish_goal_progress(state, *state.goal);
}

}  // namespace runtime_task_commands_detail

void cancel_open_work(RuntimeState& state) {
    // With requests 3 and 5 open and 5 pending as a goal question, only 3 gets an empty answer
    // here. Both then leave open_requests, while 5 remains in goal_questions.pending.
    for (const auto& [number, kind] : state.open_requests) {
        // A goal question waits for the person beyond the turn; only its tool call is answered.
        if (state.goal_questions.pending.contains(number)) continue;
        (void)engine::send_command(state, harness::frontend::Answer{config::JsonValue(), number});
    }
    // The interrupt follows the answers, so the engine is sent a reply for each withdrawn tool
    // call before the turn is cancelled. Without an active turn there is nothing to interrupt.
    if (state.active_turn) (void)engine::send_command(state, harness::frontend::Interrupt{});
    state.open_requests.clear();
}

async::Task<CommandStep> take_command(RuntimeState& state, RuntimeCommand command) {
    // Admission is decided on two facts of the moment: whether a stop reason is set and whether an
    // MCP reconnect is in flight. A command that is not admitted does not reach a handler, and the
    // task goes on.
    auto admitted =
        admit_command(std::move(command), AdmissionState{state.stop_reason.has_value(), state.mcp_reconnect_in_flight},
                      state.ends.emitter);
    if (!admitted) co_return CommandStep::Continue;
    std::exception_ptr fault;
    try {
        const CommandStep step = co_await runtime_task_commands_detail::serve_command(state, *admitted);
        co_return step;
    } catch (...) {
        fault = std::current_exception();
    }
    // The handler may have thrown before answering: a reply already sent makes this a no-op.
    answer_with_error(std::move(*admitted), state.ends.emitter, kDrainedAtStop, RuntimeError::unavailable());
    // The sender has its answer by now, but the fault still has to reach the main loop, whose
    // recovery decides whether the runtime can continue.
    std::rethrow_exception(fault);
}

async::Task<void> release_runtime(RuntimeState& state, std::uint64_t generation) {
    // Set before the first suspension point, so that code running while the agent is being stopped
    // already sees that the runtime is ending.
    state.ending = true;
    abort_prompt_suggestion(state);
    // A release meant for another generation does not publish the Releasing phase, yet the rest of
    // the release runs all the same.
    if (generation == state.generation) publish_phase(state, RuntimePhase::Releasing);
    cancel_open_work(state);
    StopOutcome outcome = co_await stop_active_agent(state, MemberStop::CancelFirst);
    state.stop_timed_out = outcome.timed_out;
    // The waiters are served here because the real stop outcome is at hand. Those left for the
    // stop sequence would only be told that the runtime is unavailable.
    co_await answer_snapshot_waiters(state, outcome);
    (void)settle_stopped_agent(state, outcome);
    drain_commands(state.ends.commands, state.ends.emitter);
    state.commands_open = false;
    // Tells the stop sequence that the agent has already been stopped and settled, so it does not
    // do either a second time.
    state.agent_stopped = true;
    // This byte goes out in the lifecycle record at the end of the stop sequence, so it has to be
    // set before that call.
    state.exit_byte = 0;
    co_await run_stop_sequence(state);
}

// Runs at the end of a release and also directly from the main loop, when the kernel-command
// channel or the engine's event stream ends. It therefore sets the ending flag, drains and closes
// again, even where a release has done so before.
async::Task<void> run_stop_sequence(RuntimeState& state) {
    state.ending = true;
    reset_live_state(state, state.generation);
    close_pending_inputs(state.ends.emitter);
    abort_prompt_suggestion(state);
    publish_phase(state, RuntimePhase::Stopping);
    // Waiters still listed get an error in place of a snapshot, and the list is cleared so that no
    // later step answers them again.
    for (auto& waiter : state.snapshot_waiters) (void)waiter.send(RuntimeError::unavailable());
    state.snapshot_waiters.clear();
    // Queued commands are drained before the agent stop is awaited, so their senders need not wait
    // for a stop that may run into its time limit.
    drain_commands(state.ends.commands, state.ends.emitter);
    state.commands_open = false;
    // Reached without a release, the agent still has to be stopped here, and the time-out result
    // is kept for the lifecycle record.
    if (!state.agent_stopped) {
        StopOutcome outcome = co_await stop_active_agent(state, MemberStop::CancelFirst);
        state.stop_timed_out = outcome.timed_out;
        state.agent_stopped = true;
        (void)settle_stopped_agent(state, outcome);
        publish_phase(state, RuntimePhase::Stopping);
    }
    // Must come before the checkpoint is saved, or the goal would be stored as still waiting for a
    // job that this runtime can no longer follow.
    runtime_task_commands_detail::pause_goal_waiting_for_background(state);
    goal_checkpoint::save_at_stop(state);
    // The goal lives on in its checkpoint only: a recovery timer or an evaluation still running
    // would answer a task that is gone.
    if (state.goal) state.goal->goal_token.cancel();
    // The parts go first and the record last, so whoever receives the record finds that this state
    // has already let go of its parts.
    state.parts.reset();
    state.ends.lifecycle.send(LifecycleRecord{state.exit_byte, state.stop_timed_out});
}

}  // namespace quorvel::coding::runtime
