// Engine event dispatch during a turn: the compaction pre-filter, turn start, counters, the shell
// starts to watch, usage, policy interventions, steered inputs and forwarding to the front ends.
#include "coding/runtime/event_dispatch.hpp"

#include <limits>

#include "coding/runtime/compaction_persistence.hpp"
#include "coding/runtime/goal_loop.hpp"
#include "coding/runtime/goal_provider_error.hpp"
#include "coding/runtime/job_completion.hpp"
#include "coding/runtime/person_requests.hpp"
#include "coding/runtime/runtime_state.hpp"
#include "coding/runtime/turn_end.hpp"
#include "coding/runtime/turn_totals.hpp"

namespace quorvel::coding::runtime {

namespace event_dispatch_detail {

namespace fe = harness::frontend;

void forward(RuntimeState& state, KernelEvent event) {
    if (forwards_engine_event(state.ends.emitter, event)) emit(state, transcript_event(std::move(event)));
}

// Failure details and an open intervention belong to the time before this turn, so they are
// cleared first. Until the intervention is cleared, new input is refused as busy.
void on_turn_started(RuntimeState& state) {
    state.provider_error_class = kNoProviderFailure;
    state.provider_retry_after_secs.reset();
    if (state.pending_intervention) {
        // The id is copied out before the reset destroys the intervention, because the event sent
        // afterwards still needs it.
        const std::uint64_t id = state.pending_intervention->id;
        state.pending_intervention.reset();
        emit(state, live::PolicyInterventionCleared{id});
    }
    // Plain input has already counted and opened its turn on delivery, so counting again would
    // skip a number. A slash command only got a predicted number: with the counter at 4 its
    // receipt says 5, and the counter moves to 5 here.
    if (!state.active_turn) {
        add_saturating(state.turn_counter, 1);
        state.active_turn = state.turn_counter;
        state.accounting.totals = TurnTotals{};
    }
    state.accounting.started = state.clock->mono_now();
    state.turn_in_flight = true;
    publish_phase(state, RuntimePhase::Running);
}

// A goal's run counts what a turn does while it pursues the goal, and while a pause waits for the
// turn it interrupted to stop.
bool goal_counts_turn_work(const RuntimeState& state) {
    return state.goal && (state.goal->active || (state.goal->phase == GoalPhase::Paused && state.cancellation_pending));
}

// Clamps instead of wrapping: 4294967296 becomes 4294967295, where a bare cast would give 0.
std::uint32_t clamped_u32(std::uint64_t count) {
    return count > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                             : static_cast<std::uint32_t>(count);
}

void on_tool_started(RuntimeState& state, const fe::ToolStarted& started) {
    if (watches_shell_start(started.tool, started.arguments)) state.watched_shell_starts.insert(started.call_id);
    add_saturating(state.accounting.totals.tool_calls, 1);
    if (!goal_counts_turn_work(state)) return;
    add_saturating(state.goal->tool_calls, 1);
    // Reached with an inactive goal only when it is paused and its interrupted turn is still
    // stopping. For an active goal the new count is not published here; the next usage report
    // publishes it.
    if (!state.goal->active) publish_goal_progress(state, *state.goal);
}

// A watched shell start leaves the watch when its call finishes, unless a stop is on its way; the
// job its answer names is then awaited.
void on_tool_finished(RuntimeState& state, const fe::ToolCallFinished& finished) {
    if (state.cancellation_pending) return;
    // The call leaves the watch even when it failed, but only the output of a successful call is
    // searched for a job.
    const bool watched = state.watched_shell_starts.erase(finished.call_id) > 0;
    if (watched && !finished.is_error) watch_started_job(state, finished.output);
}

void on_usage(RuntimeState& state, const fe::Usage& usage) {
    // The context figure is replaced by the latest report, while the turn's totals add up over its
    // requests.
    state.context_cell = ContextCell{true, usage.used_tokens};
    TurnTotals& turn = state.accounting.totals;
    add_saturating(turn.requests, 1);
    add_saturating(turn.input_tokens, usage.prompt_tokens);
    add_saturating(turn.output_tokens, usage.completion_tokens);
    add_saturating(turn.cached_tokens, usage.cached_tokens);
    turn.latest_usage = usage;
    if (!goal_counts_turn_work(state)) return;
    // The goal takes 32-bit counts, so each figure is clamped on its own before it is added.
    goal::add_usage(*state.goal, clamped_u32(usage.prompt_tokens), clamped_u32(usage.completion_tokens),
                    clamped_u32(usage.cached_tokens));
    publish_goal_progress(state, *state.goal);
}

// Inputs of an older generation leave the history first; then each applied input takes the
// oldest entry when that entry was sent with the same text and pictures.
std::vector<SteeredInput> take_applied_inputs(RuntimeState& state, const fe::SteeringMessage& applied) {
    // Delivery appends at the back, so the front is the oldest entry, and dropping stale
    // generations can stop at the first current one.
    auto& history = state.steered_history;
    while (!history.empty() && history.front().generation != state.generation) history.pop_front();
    std::vector<SteeredInput> matched;
    if (history.empty()) return matched;
    const auto* sent = std::get_if<fe::Prompt>(&history.front().sent);
    // The comparison uses the prompt as sent, which may have pending notes folded in front, while
    // the result carries the input as the person wrote it. On a mismatch the entry stays at the
    // front and nothing is reported as applied.
    if (sent && sent->text == applied.text && sent->attachments == applied.images) {
        // The input is moved out before the pop destroys its entry; `sent` points into that same
        // entry and must not be used afterwards.
        matched.push_back(std::move(history.front().input));
        history.pop_front();
    }
    return matched;
}

live::ContextUsage context_usage(std::uint8_t sub_kind, ProgressKey key, KernelEvent event) {
    live::ContextUsage usage;
    usage.sub_kind = sub_kind;
    usage.key = std::move(key);
    usage.source = std::make_shared<const KernelEvent>(std::move(event));
    return usage;
}

}  // namespace event_dispatch_detail

// Compaction events are consumed here and published in their own form, which the empty result
// tells the dispatcher. Other events come back unchanged.
std::optional<KernelEvent> prefilter_kernel_event(RuntimeState& state, KernelEvent event) {
    namespace d = event_dispatch_detail;
    if (const auto* started = std::get_if<harness::frontend::CompactionStarted>(&event)) {
        // The key is taken from the event, and recorded as started, before both are moved into the
        // published entry.
        ProgressKey key = progress_key(started->origin);
        state.keyed_progress.started(key);
        emit(state, live::ProgressEntry{
                        KeyedProgressEntry{std::move(key), std::make_shared<const KernelEvent>(std::move(event))}});
        return std::nullopt;
    }
    if (const auto* finished = std::get_if<harness::frontend::CompactionFinished>(&event)) {
        ProgressKey key = progress_key(finished->origin);
        state.keyed_progress.settled(key);
        // The figures are computed while `finished` still points into a live event; the call that
        // builds the usage entry moves the event away.
        const ContextFigures figures =
            account_context(state.context_cell, finished->tokens_before, finished->tokens_after, finished->ok);
        if (figures.flag) add_saturating(state.conversation_revision, 1);
        live::ContextUsage usage = d::context_usage(0, std::move(key), std::move(event));
        usage.window = figures.g;
        usage.scaled = figures.h;
        usage.reported_window = figures.d;
        usage.used = figures.e;
        usage.flag = figures.flag;
        emit(state, std::move(usage));
        return std::nullopt;
    }
    if (const auto* stopped = std::get_if<harness::frontend::CompactionStopped>(&event)) {
        ProgressKey key = progress_key(stopped->text);
        state.keyed_progress.settled(key);
        // Copied because the event, which owns this text, is moved into the usage entry on the
        // next line.
        std::string message = stopped->message;
        live::ContextUsage usage = d::context_usage(live::ContextUsage::kNotice, std::move(key), std::move(event));
        usage.text = std::move(message);
        emit(state, std::move(usage));
        return std::nullopt;
    }
    return event;
}

async::Task<void> dispatch_kernel_event(RuntimeState& state, KernelEvent event) {
    namespace d = event_dispatch_detail;
    namespace fe = harness::frontend;
    // A compaction the store could not make durable stops the runtime once the event is accounted.
    const std::optional<std::string> persistence_error = take_compaction_slots(state, event);
    std::optional<KernelEvent> passed = prefilter_kernel_event(state, std::move(event));
    // Checked only after the pre-filter, so the compaction's progress and figures are settled and
    // published before the runtime stops. An event that passed the filter is dropped in that case.
    if (persistence_error) {
        stop_on_compaction_persistence_error(state, *persistence_error);
        co_return;
    }
    if (!passed) co_return;
    if (std::holds_alternative<fe::TurnStarted>(*passed)) {
        d::on_turn_started(state);
    } else if (const auto* started = std::get_if<fe::ToolStarted>(&*passed)) {
        d::on_tool_started(state, *started);
    } else if (const auto* finished = std::get_if<fe::ToolCallFinished>(&*passed)) {
        d::on_tool_finished(state, *finished);
        // Runs even when a cancellation is pending, although the step before it then returns
        // early.
        withdraw_call_requests(state, finished->call_id);
    } else if (const auto* blocked = std::get_if<fe::CredentialBlocked>(&*passed)) {
        // Input is refused as busy from here until the next turn starts and clears the
        // intervention. The event itself still goes on to forwarding below.
        state.pending_intervention = blocked->intervention;
    } else if (auto* request = std::get_if<fe::Request>(&*passed)) {
        // Requests, transcript snapshots and turn ends are handed over whole to their handlers, so
        // they skip the forwarding at the end.
        co_await on_person_request(state, std::move(*request));
        co_return;
    } else if (const auto* usage = std::get_if<fe::Usage>(&*passed)) {
        d::on_usage(state, *usage);
    } else if (auto* snapshot = std::get_if<fe::TranscriptSnapshot>(&*passed)) {
        co_await on_transcript_snapshot(state, std::move(*snapshot));
        co_return;
    } else if (const auto* turn_finished = std::get_if<fe::TurnFinished>(&*passed)) {
        co_await on_turn_finished(state, *turn_finished);
        co_return;
    } else if (const auto* steering = std::get_if<fe::SteeringMessage>(&*passed)) {
        // Matching must come before the forward, which moves away the event `steering` points
        // into. Front ends are thus offered the message first and then learn which inputs it
        // applied.
        std::vector<SteeredInput> applied = d::take_applied_inputs(state, *steering);
        d::forward(state, std::move(*passed));
        if (!applied.empty()) emit(state, live::SteeredInputsApplied{std::move(applied)});
        co_return;
    }
    // Turn starts, tool events, credential blocks and usage arrive here after their state changes,
    // as do kinds with no branch of their own.
    d::forward(state, std::move(*passed));
}

}  // namespace quorvel::coding::runtime
