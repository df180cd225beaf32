// Background job completion notices.
#include "coding/runtime/job_completion.hpp"

#include <limits>
#include <memory>
#include <optional>
#include <utility>

#include "capabilities/shell/job_registry.hpp"
#include "coding/runtime/background_job_notice.hpp"
#include "coding/runtime/goal_continuation.hpp"
#include "coding/runtime/runtime_state.hpp"
#include "coding/runtime/stop_command.hpp"

namespace quorvel::coding::runtime {

namespace job_completion_detail {

namespace shell = capabilities::shell;

// The notice for `end`, or none when the registry no longer knows the job.
std::optional<std::string> notice_for(const RuntimeState& state, const WatchedJobEnd& end) {
    // Looked up before the registry is locked below, because job_session takes the same lock
    // itself when no stored session is bound.
    const std::string session = job_session(state, end.job_id);
    std::string bytes;
    std::shared_ptr<const shell::ShellBackend> backend;
    {
        shell::bash_jobs::ensure_registry();
        auto registry = shell::bash_jobs::lock_registry();
        const auto* record = shell::bash_jobs::find_job(*registry, end.job_id, session);
        if (!record) return std::nullopt;
        // Output and backend are copied out while the lock is held, since the record may go once
        // it is released. Decoding and cutting the tail then run without holding up other users of
        // the registry.
        bytes = record->state->output.lock()->whole_characters();
        backend = record->backend;
    }
    const std::string text = backend ? backend->decode_output(bytes) : bytes;
    return background_job::completion_notice(end.job_id, end.exit_code, end.killed,
                                             background_job::output_tail(text));
}

bool can_start_work(const RuntimeState& state) {
    // One blocking condition is enough to refuse. A failed send in submit_notice clears
    // agent_ready, so job ends that arrive after it are refused here as well.
    return !state.cancellation_pending && !state.ending && !state.stop_reason && !state.pending_intervention &&
           state.agent_ready;
}

// Another round of the goal starts without an evaluation of the last one.
void begin_goal_round(RuntimeState& state, GoalController& goal) {
    goal::begin_round(goal, state.clock->mono_now());
    publish_goal_progress(state, goal);
}

void submit_notice(RuntimeState& state, std::string notice) {
    const bool goal_active = state.goal && state.goal->active;
    // Fixed before the send, so that the failure branch knows whether a round was begun for this
    // notice. With a turn in flight no round begins, and the notice is only sent.
    const bool goal_round = state.held_turn && goal_active && !state.turn_in_flight;
    if (goal_round) begin_goal_round(state, *state.goal);
    if (!engine::send_command(state, harness::frontend::ContinuationInput{std::move(notice)})) {
        state.agent_ready = false;
        // The goal's round cannot start: its held turn must not wait on for ever.
        if (goal_round) goal_continuation::fail_continuation_dispatch(state);
        return;
    }
    // The notice starts the next turn of the same run.
    if (state.held_turn && !state.turn_in_flight) turn::continue_from_held(state);
}

}  // namespace job_completion_detail

std::string job_session(const RuntimeState& state, std::string_view job_id) {
    // With a stored session the job id plays no part. Otherwise the job's own record names the
    // session, and an unknown job yields an empty string.
    if (state.parts && state.parts->session.session_id) return *state.parts->session.session_id;
    capabilities::shell::bash_jobs::ensure_registry();
    auto registry = capabilities::shell::bash_jobs::lock_registry();
    const auto found = registry->find(std::string(job_id));
    return found == registry->end() ? std::string() : found->second.session;
}

void watch_started_job(RuntimeState& state, std::string_view result_text) {
    std::optional<std::string> job_id = background_job::id_from_result(result_text);
    // Checked before a finish task is requested, so a second answer naming the same job costs
    // nothing and leaves the first watcher in place.
    if (!job_id || state.job_watch.awaits(*job_id)) return;
    auto finish = capabilities::shell::background::wait_for_job_finish(*job_id, job_session(state, *job_id));
    if (!finish) return;
    state.job_watch.watch(std::move(*job_id), std::move(*finish));
}

void on_watched_job_end(RuntimeState& state, const WatchedJobEnd& end) {
    namespace d = job_completion_detail;
    // Tested before the notice is built. An end refused here is not queued in pending_notes
    // either.
    if (!d::can_start_work(state)) return;
    std::optional<std::string> notice = d::notice_for(state, end);
    if (!notice) return;
    // A notice is sent at once only without a loop, and with either no goal or an active one. For
    // example, a running loop without a goal parks it in pending_notes, and so does a goal that is
    // present but inactive.
    if (!state.loop && (!state.goal || state.goal->active)) {
        d::submit_notice(state, std::move(*notice));
    } else {
        state.pending_notes.push_back(std::move(*notice));
    }
}

}  // namespace quorvel::coding::runtime
