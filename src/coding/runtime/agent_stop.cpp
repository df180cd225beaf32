// Stopping the active agent within its grace period.
#include "coding/runtime/agent_stop.hpp"

#include "base/async/clock_recv.hpp"
#include "base/async/runtime.hpp"
#include "coding/runtime/event_dispatch.hpp"
#include "coding/runtime/runtime_state.hpp"
#include "coding/runtime/shared_operations.hpp"
#include "coding/runtime/turn_completion.hpp"
#include "coding/runtime/turn_end_code.hpp"
#include "coding/team/team_manager.hpp"

namespace quorvel::coding::runtime {

namespace agent_stop_detail {

void take_stop_event(RuntimeState& state, StopOutcome& outcome, KernelEvent event) {
    if (const auto* finished = std::get_if<harness::frontend::TurnFinished>(&event)) {
        outcome.turn_ended = true;
        outcome.end_code = recorded_end_code(finished->stop);
    } else if (const auto* usage = std::get_if<harness::frontend::Usage>(&event)) {
        state.context_cell = ContextCell{true, usage->used_tokens};
    }
    auto passed = prefilter_kernel_event(state, std::move(event));
    if (!passed) return;
    const std::uint8_t tag = kernel_event_tag(*passed);
    if (tag == 1 || tag == 2) {
        // The stop sequence may already have closed the input this acknowledges.
        if (forwards_engine_event(state.ends.emitter, *passed)) emit(state, transcript_event(std::move(*passed)));
    } else if (std::holds_alternative<harness::frontend::RunFinished>(*passed)) {
        // A command's answer is the person's, whichever tree ran it.
        emit(state, transcript_event(std::move(*passed)));
    } else if (auto* snapshot = std::get_if<harness::frontend::TranscriptSnapshot>(&*passed)) {
        outcome.snapshot = std::make_shared<const harness::frontend::TranscriptView>(std::move(snapshot->transcript));
        outcome.snapshot_verified = outcome.end_code != kNoTurnEndCode;
    }
}

// A command can outlive its agent's stop: `/worktree` waits for the directory switch, whose rebuild
// stops this agent, and only then answers. Its answer still goes to the person; the rest of what
// the stopped agent emits is of no use any more. Ends with the last producer of the stream.
async::Task<void> forward_late_command_answers(async::Receiver<KernelEvent> events, DetachedPublisher publisher) {
    for (;;) {
        std::optional<KernelEvent> next = co_await events.recv();
        if (!next) co_return;
        if (std::holds_alternative<harness::frontend::RunFinished>(*next))
            publisher.publish(transcript_event(std::move(*next)));
    }
}

}  // namespace agent_stop_detail

async::Task<StopOutcome> stop_active_agent(RuntimeState& state, MemberStop members) {
    StopOutcome outcome;
    if (members == MemberStop::CancelFirst && state.team_manager)
        co_await team::cancel_running_members(*state.team_manager, *state.clock);
    std::unique_ptr<Engine> engine = std::move(state.engine);
    if (!engine) co_return outcome;
    (void)engine->send_command(harness::frontend::Close{});

    const auto grace_end = state.clock->mono_now() + kAgentStopGrace;
    auto& events = engine->events();
    for (;;) {
        auto next = co_await async::recv_by(*state.clock, events, grace_end);
        if (!next) {
            if (next.error().kind() == ErrorKind::cancelled) throw async::Cancelled();
            outcome.timed_out = true;
            break;
        }
        if (!*next) break;  // the engine has ended
        agent_stop_detail::take_stop_event(state, outcome, std::move(**next));
    }
    bool ended = false;
    while (auto queued = events.try_recv(ended)) agent_stop_detail::take_stop_event(state, outcome, std::move(*queued));
    if (!ended) {
        async::spawn(agent_stop_detail::forward_late_command_answers(std::move(events),
                                                                     detached_publisher(state.ends.emitter)),
                     "late command answers");
    }
    // An engine that outlived its grace is aborted here, once what it had queued was taken.
    engine.reset();
    if (state.parts && state.parts->session.write_slots) {
        outcome.persistence_failure = state.parts->session.write_slots->failure.current();
    }
    co_return outcome;
}

async::Task<StopOutcome> interrupt_for_snapshot(RuntimeState& state) {
    StopOutcome outcome;
    if (!state.engine) co_return outcome;
    (void)state.engine->send_command(harness::frontend::Interrupt{});
    (void)state.engine->send_command(harness::frontend::Transcript{});
    const auto grace_end = state.clock->mono_now() + kAgentStopGrace;
    auto& events = state.engine->events();
    while (!outcome.snapshot) {
        auto next = co_await async::recv_by(*state.clock, events, grace_end);
        if (!next) {
            if (next.error().kind() == ErrorKind::cancelled) throw async::Cancelled();
            outcome.timed_out = true;
            break;
        }
        if (!*next) break;  // the engine has ended
        agent_stop_detail::take_stop_event(state, outcome, std::move(**next));
    }
    if (state.parts && state.parts->session.write_slots) {
        outcome.persistence_failure = state.parts->session.write_slots->failure.current();
    }
    co_return outcome;
}

std::optional<RuntimeError> settle_stopped_agent(RuntimeState& state, const StopOutcome& outcome) {
    if (!outcome.persistence_failure) return std::nullopt;
    const std::string text =
        "session persistence became uncertain while stopping the current agent; runtime stopped: " +
        *outcome.persistence_failure;
    state.agent_ready = false;
    (void)end_goal_and_loop(state, RuntimePhase::Stopped, kPersistenceUncertainGoalEnd);
    state.active_turn.reset();
    state.turn_end_code = kNoTurnEndCode;
    emit(state, live::Notice{text});
    return RuntimeError::reconfigure_failed(text);
}

}  // namespace quorvel::coding::runtime
