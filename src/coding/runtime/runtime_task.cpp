// The runtime task: its first poll, the loop top, the wait and what each source's result goes to.
#include "coding/runtime/runtime_task.hpp"

#include <exception>

#include "coding/runtime/compaction_persistence.hpp"
#include "coding/runtime/control_request.hpp"
#include "coding/runtime/event_dispatch.hpp"
#include "coding/runtime/follow_up_command.hpp"
#include "coding/runtime/goal_questions.hpp"
#include "coding/runtime/goal_checkpoint_upkeep.hpp"
#include "coding/runtime/goal_continuation.hpp"
#include "coding/runtime/goal_recovery_steps.hpp"
#include "coding/runtime/job_completion.hpp"
#include "coding/runtime/live_state.hpp"
#include "coding/runtime/loop_continuation_steps.hpp"
#include "coding/runtime/question_expiry.hpp"
#include "coding/runtime/runtime_fault.hpp"
#include "coding/runtime/runtime_task_commands.hpp"
#include "coding/runtime/runtime_task_wait.hpp"
#include "coding/runtime/spawn_runtime.hpp"
#include "coding/runtime/start_options.hpp"
#include "harness/handle/agent_handle.hpp"
#include "plexus/service.hpp"

namespace quorvel::coding::runtime {

namespace runtime_task_detail {

// Drives one runtime from its first poll to its end as a single coroutine over one RuntimeState.
// Each round, loop_top brings the state in line with the current generation and works out which
// sources to skip, RuntimeWait::next yields one ready result, and take_wait_result passes it to
// its handler. The generation number ties the parts together, because questions and job state kept
// for another generation are dropped before the next wait. The task ends when a handler step
// reports Ended or when recover_from_handler_fault declines to go on after an exception.
enum class TaskStep : std::uint8_t { Continue, Ended };


// A resumed session that still owes the model an answer starts with that turn.
void deliver_resume_turn(RuntimeState& state) {
    if (!state.parts || !state.parts->session.session_id) return;
    auto& loaded = state.parts->session.loaded_session;
    if (!loaded || !loaded->pending_prompt) return;
    // The prompt is moved out and the optional then reset, because a moved-from optional still
    // counts as holding a value. Without the reset the same turn could be delivered again.
    kernel::Message item = std::move(*loaded->pending_prompt);
    loaded->pending_prompt.reset();
    // The counter is raised before it is copied, so with a counter of 4 the resumed turn becomes
    // number 5 and is the active one.
    ++state.turn_counter;
    state.active_turn = state.turn_counter;
    state.turn_record.reset();
    publish_phase(state, RuntimePhase::Running);
    if (engine::send_command(state, harness::frontend::Prompt{std::move(item.text), std::move(item.images)})) return;
    // The engine did not take the prompt, so the turn is no longer active and the runtime goes to
    // Stopped. The counter stays raised, which keeps the number of the failed turn from being used
    // again.
    state.active_turn.reset();
    state.agent_ready = false;
    publish_phase(state, RuntimePhase::Stopped);
}

void first_poll(RuntimeState& state) {
    const RuntimeStatus start = state.ends.status_word->read();
    state.generation = start.generation;
    // The release store lets a thread that loads this generation with acquire also see what was
    // written before it.
    state.ends.emitter.generation_mirror->store(state.generation, std::memory_order_release);
    state.phase = start.phase;
    state.start_phase = start.phase;
    const auto reason = reason_from_provider_state(state.ends.provider_byte->load(std::memory_order_acquire));
    // The state keeps the reason as a plain byte, so having no reason needs its own value,
    // kNoProviderReason. The last line of this function tests for it before emitting a provider
    // status.
    state.provider_reason = reason ? static_cast<std::uint8_t>(*reason) : kNoProviderReason;
    state.agent_ready = start.phase != RuntimePhase::ProviderUnavailable;
    // This comes after generation, phase and readiness are set, since a refused prompt overwrites
    // the phase and clears agent_ready. Set later, those fields would hide the failure.
    if (state.agent_ready) deliver_resume_turn(state);
    if (state.provider_reason != kNoProviderReason) emit(state, live::ProviderStatus{0, state.provider_reason});
}

// The loop top: everything that is settled before the next wait; returns the exclusion mask and
// sets the background-wait deadline.
WaitMask loop_top(RuntimeState& state, WaitSources& sources, std::optional<Clock::MonoTime>& background_deadline) {
    goal_checkpoint::upkeep(state);
    flush_queued_notices(state);
    if (!state.engine) {
        close_pending_inputs(state.ends.emitter);
        // A null receiver counts as not ready, whereas a closed one reports its end and would
        // start the stop sequence. Clearing the pointer therefore keeps a runtime without an
        // engine alive.
        sources.engine_events = nullptr;
    } else if (sources.engine_events != &state.engine->events()) {
        // A reconfiguration installed the engine of a new tree.
        sources.engine_events = &state.engine->events();
        // The doorbell was attached to the earlier sources before the loop began. The new engine's
        // receiver needs it too, or its events would not wake a sleeping wait.
        sources.engine_events->attach_doorbell(state.doorbell);
    }
    // Open questions belong to one generation. The marker is moved along with the clearing, so
    // this happens once per change and not on every round.
    if (state.question_generation != state.generation) {
        state.open_requests.clear();
        state.answered_requests.clear();
        state.question_deadlines.clear();
        state.question_generation = state.generation;
    }
    // A deadline lives only as long as its request: with request 4 open and deadlines for 4 and 7,
    // the entry for 7 goes. Otherwise the wait would still wake for a question that is no longer
    // open.
    std::erase_if(state.question_deadlines,
                  [&](const auto& entry) { return !state.open_requests.contains(entry.first); });
    if (state.job_watch.generation() != state.generation) reset_live_state(state, state.generation);
    if (!state.goal_questions.loaded) goal_questions::take_up(state);
    drop_stale_follow_up(state);
    goal_continuation::reevaluate_after_generation_change(state);
    goal_recovery::rearm_after_generation_change(state);
    // A set bit means the branch is skipped in the coming wait. The mask is built anew each round,
    // so a branch returns as soon as its reason for being skipped is gone.
    WaitMask mask = 0;
    background_deadline = goal_continuation::background_wait_deadline(state);
    if (!background_deadline) mask |= wait_bit(WaitBranch::BackgroundWait);
    // A finished job waits while a turn runs or the person is asked something.
    if (state.job_watch.empty() || state.turn_in_flight || !state.open_requests.empty()) {
        mask |= wait_bit(WaitBranch::WatchedJobs);
    }
    // Exactly one of the two bits is set here. While a reconnect is in flight the scheduled
    // wakeups stay in their channel, and they are taken once the flag is cleared.
    mask |= state.mcp_reconnect_in_flight ? wait_bit(WaitBranch::Wakeups) : wait_bit(WaitBranch::McpReconnect);
    // A closed channel has nothing more to give but its end. Masking it keeps that end from being
    // picked again in place of branches further down the order.
    if (!state.commands_open) mask |= wait_bit(WaitBranch::Commands);
    if (!state.control_open) mask |= wait_bit(WaitBranch::ControlRequests);
    if (!state.wakeups_open) mask |= wait_bit(WaitBranch::Wakeups);
    return mask;
}

// What one ready source's result goes to; `Ended` once the task has run its end.
async::Task<TaskStep> take_wait_result(RuntimeState& state, WaitResult next) {
    switch (next.branch) {
        case WaitBranch::Commands:
            // The end of the command channel only closes this source; the task goes on with the
            // others. The end of the kernel-command channel below does end it.
            if (next.ended) {
                state.commands_open = false;
            } else {
                auto step = co_await take_command(state, std::move(*next.command));
                if (step == CommandStep::Released) co_return TaskStep::Ended;
            }
            break;
        case WaitBranch::KernelCommands:
            if (next.ended) {
                co_await run_stop_sequence(state);
                co_return TaskStep::Ended;
            }
            // A cancel or shut-down from outside ends the turn's background work with it.
            if (std::holds_alternative<harness::frontend::Interrupt>(*next.engine_command) ||
                std::holds_alternative<harness::frontend::Close>(*next.engine_command)) {
                reset_live_state(state, state.generation);
            }
            (void)engine::send_command(state, std::move(*next.engine_command));
            break;
        case WaitBranch::EngineEvents:
            if (next.ended) {
                close_after_event_stream_end(state);
                co_await run_stop_sequence(state);
                co_return TaskStep::Ended;
            }
            co_await dispatch_kernel_event(state, std::move(*next.event));
            break;
        case WaitBranch::ProgressFeed:
            if (!next.ended) take_progress_record(state, std::move(*next.progress));
            break;
        case WaitBranch::Suggestions:
            if (!next.ended) take_suggestion(state, std::move(*next.suggestion));
            break;
        case WaitBranch::ControlRequests:
            if (next.ended) {
                state.control_open = false;  // the owner let go; nothing more will come
            } else {
                const ControlStep step = co_await take_control_request(state, std::move(*next.control));
                if (step == ControlStep::Released) co_return TaskStep::Ended;
            }
            break;
        case WaitBranch::QuestionDeadline: expire_questions(state); break;
        case WaitBranch::Wakeups:
            if (next.ended) state.wakeups_open = false;
            else loop_continuation::take_scheduled_wakeup(state, std::move(*next.wakeup));
            break;
        case WaitBranch::LoopWakeups:
            if (!next.ended) loop_continuation::take_loop_wakeup(state, std::move(*next.loop_wakeup));
            break;
        case WaitBranch::BackgroundWait: goal_continuation::on_background_deadline(state); break;
        case WaitBranch::GoalVerdicts:
            if (!next.ended) goal_continuation::take_verdict(state, goal_verdict(std::move(*next.goal_verdict)));
            break;
        case WaitBranch::GoalRecovery:
            if (!next.ended) goal_recovery::take_wakeup(state, *next.goal_wakeup);
            break;
        case WaitBranch::WatchedJobs:
            // The watch has the first say: a job end that settle does not accept goes no further.
            if (!next.ended && state.job_watch.settle(*next.job_end)) on_watched_job_end(state, *next.job_end);
            break;
        // The poll returns just the branches handled above, so McpReconnect, for one, does not
        // arrive here.
        default: break;
    }
    co_return TaskStep::Continue;
}

}  // namespace runtime_task_detail

std::unique_ptr<Engine> engine_of_app(const std::shared_ptr<plexus::App>& app) {
    if (!app || !app->core) return nullptr;
    auto slot = plexus::service::lookup<harness::handle::seams::AgentHandleSeam>(*app->core, plexus::kRootRealm);
    if (!slot) return nullptr;
    // The handle can be taken once, so a second call for the same app ends in the null return
    // below. The caller then has a runtime without an engine.
    auto handle = harness::handle::take(*slot);
    if (!handle) return nullptr;
    return std::make_unique<AgentHandleEngine>(std::move(*handle));
}

RuntimeState runtime_state_from_record(RuntimeRecord record) {
    RuntimeState state(std::move(record.ends), std::move(record.wakeups));
    // This must come before record.app is moved away further down; afterwards the pointer would be
    // null and no engine would be found.
    state.engine = engine_of_app(record.app);
    state.parts.emplace(std::move(record.parts));
    state.config = std::move(record.config);
    state.app = std::move(record.app);
    state.provider = std::move(record.provider);
    state.harness_kit = std::move(record.harness_kit);
    // The kit has already been moved, so it is read from the state. Without options or without a
    // clock in them, the clock the state was built with stays.
    if (state.harness_kit.options && state.harness_kit.options->clock) state.clock = state.harness_kit.options->clock;
    state.loop_active = std::move(record.loop_active);
    state.live_view = std::move(record.live_view);
    return state;
}

async::Task<void> run_coding_runtime(RuntimeState state) {
    namespace d = runtime_task_detail;
    using d::TaskStep;
    // A failure in the first poll is treated like one in a handler: the task either recovers and
    // enters the loop or ends before its first wait.
    std::exception_ptr fault;
    try {
        d::first_poll(state);
    } catch (...) {
        fault = std::current_exception();
    }
    if (fault && !recover_from_handler_fault(state, fault)) co_return;
    // These pointers lead into the coroutine's own state, so the state must stay in place while
    // the loop runs. An absent engine or control channel is passed as null.
    WaitSources sources{&state.ends.commands, &state.ends.kernel_commands, state.engine ? &state.engine->events() : nullptr,
                        &state.wakeups, &state.job_watch.ends(),
                        state.ends.control ? &*state.ends.control : nullptr, &state.feeds.progress,
                        &state.feeds.suggestions,      &state.loop_wakeups.receiver,
                        &state.goal_feeds.verdicts,    &state.goal_feeds.wakeups};
    attach_wait_doorbell(sources, state.doorbell);
    // One wait object serves all rounds, because its budget has to carry over from one call to the
    // next.
    RuntimeWait wait(*state.clock, state.doorbell);
    for (;;) {
        std::optional<Clock::MonoTime> background_deadline;
        const WaitMask mask = d::loop_top(state, sources, background_deadline);
        // The wait stands outside the try block, so a cancellation it throws leaves the task
        // directly and is not handed to the fault recovery.
        WaitResult next =
            co_await wait.next(sources, mask, WaitDeadlines{background_deadline, earliest_question_deadline(state)});
        // A handler that throws must not take the task down with replies unanswered.
        fault = nullptr;
        // If the handler throws and recovery succeeds, the step keeps this value and the loop goes
        // on.
        TaskStep step = TaskStep::Continue;
        try {
            step = co_await d::take_wait_result(state, std::move(next));
        } catch (...) {
            fault = std::current_exception();
        }
        if (fault && !recover_from_handler_fault(state, fault)) co_return;
        if (step == TaskStep::Ended) co_return;
    }
}

}  // namespace quorvel::coding::runtime
