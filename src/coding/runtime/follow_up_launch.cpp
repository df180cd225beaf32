// The follow-up at its turn's end: taken out once, skipped unless the task finished cleanly, then
// run in the same conversation or handed to the host's scheduler as a one-shot task.
#include <chrono>

#include <nlohmann/json.hpp>

#include "coding/runtime/automation_dispatcher.hpp"
#include "coding/runtime/follow_up.hpp"
#include "coding/runtime/follow_up_command.hpp"
#include "coding/runtime/follow_up_json.hpp"
#include "coding/runtime/restriction.hpp"
#include "coding/runtime/runtime_state.hpp"

namespace quorvel::coding::runtime {

namespace follow_up_launch_detail {

// Decides what happens to a follow-up when the turn it is attached to ends. `launch_follow_up`
// takes it out of the runtime state, asks `may_launch` whether the ending allows it, and then
// follows one of two paths. A new-session follow-up goes through `hand_over` to the automation
// dispatcher, and the turn still ends. A plain one is sent to the engine as a prompt, and the turn
// goes on with its totals. Apart from a follow-up that does not belong to this turn, each outcome
// except a failed send leaves a notice.
constexpr std::uint8_t kStoppedCode = 0;
constexpr std::uint8_t kInternalErrorCode = 6;

// Each condition must hold at the moment the turn ends. `requests_were_open` is checked beside
// `open_requests` because the turn end has already closed the requests, so the list alone would
// look empty after a question was left unanswered.
bool may_launch(const RuntimeState& state, std::uint8_t end_code, bool requests_were_open) {
    return end_code == kStoppedCode && !state.goal && !state.loop && !requests_were_open &&
           state.open_requests.empty() && !state.stop_reason && !state.pending_intervention && state.job_watch.empty() &&
           state.agent_ready;
}

void notice(RuntimeState& state, std::string text) { emit(state, live::Notice{std::move(text)}); }

// The one-shot task handed to the scheduler; the error text when it was not confirmed.
async::Task<Result<std::string>> hand_over(RuntimeState& state, const PendingFollowUp& taken, std::uint64_t turn) {
    // The caller must have checked `new_session`, since it is dereferenced here without a test.
    // The reference points into `taken`, which the awaiting caller keeps alive in its coroutine
    // frame.
    const follow_up::NewSession& session = *taken.new_session;
    if (!state.parts) co_return Error("runtime unavailable");
    if (!taken.source_session) co_return Error("follow-up requires a persistent source session");
    if (!state.automation_dispatcher) co_return Error("host does not support new-session follow-ups");
    const auto created_at =
        std::chrono::duration_cast<std::chrono::seconds>(state.clock->wall_now().time_since_epoch()).count();
    auto dispatch = dispatch_on_blocking_pool(
        state.automation_dispatcher, "follow_up_launch",
        follow_up::launch_payload(session, *taken.source_session, turn, static_cast<std::int64_t>(created_at)),
        state.config.settings.working_dir, async::CancelToken(), *state.clock);
    AutomationDispatcher::Answer answer = co_await std::move(dispatch);
    // The answer holds either a refusal text or the admission JSON, so the string is tested before
    // the JSON is taken out.
    if (auto* refused = std::get_if<std::string>(&answer)) co_return Error(*refused);
    const auto& admitted = std::get<nlohmann::ordered_json>(answer);
    // The order matters: a const JSON object may be indexed only with a key it has, and
    // `get<std::string>` throws on another type.
    if (!admitted.is_object() || !admitted.contains("state") || !admitted["state"].is_string())
        co_return Error("invalid follow-up admission response");
    // An admission that carries an error still counts as a success, with both texts joined: state
    // "queued" and error "busy" give "queued — busy".
    std::string text = admitted["state"].get<std::string>();
    if (admitted.contains("error") && admitted["error"].is_string())
        text += " — " + admitted["error"].get<std::string>();
    co_return text;
}

}  // namespace follow_up_launch_detail

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
async::Task<bool> launch_follow_up(RuntimeState& state, std::uint64_t turn, std::uint8_t& end_code,
                                   const TurnTotals& totals, bool requests_were_open) {
    namespace d = follow_up_launch_detail;
    // An empty `attached_turn` never equals a number, so an unattached follow-up stays in the
    // state for a later turn.
    if (!state.follow_up || state.follow_up->attached_turn != turn) co_return false;
    PendingFollowUp taken = std::move(*state.follow_up);
    // Cleared before the first await, so this follow-up cannot be launched twice and one stored
    // during the wait is not erased afterwards.
    state.follow_up.reset();
    if (!d::may_launch(state, end_code, requests_were_open)) {
        d::notice(state, std::string(follow_up::kSkipped));
        co_return false;
    }

    if (taken.new_session) {
        const std::string id = taken.new_session->execution_id;
        auto handing = d::hand_over(state, taken, turn);
        Result<std::string> outcome = co_await std::move(handing);
        if (outcome) {
            d::notice(state, "Follow-up / 后续任务 " + id + ": " + *outcome);
        } else {
            d::notice(state, "Follow-up launch not confirmed; inspect history / 后续任务启动未确认，请查看 history " + id +
                                 ": " + outcome.error().message());
        }
        // False on success too: the work now belongs to another session, and this turn has no
        // further prompt to run.
        co_return false;
    }

    std::string text = follow_up::automatic_text(taken.prompt);
    d::notice(state, text);
    // The restriction is read from the person's own prompt, not from the text made by
    // `automatic_text`, and is stored before the send so that it is in place when the prompt
    // arrives.
    if (state.parts)
        state.parts->execution_restriction->store(detect_execution_restriction(taken.prompt),
                                                  std::memory_order_release);
    // On failure the agent is marked not ready, which also makes `may_launch` refuse from then on,
    // and the accounting below stays untouched.
    if (!engine::send_command(state, harness::frontend::Prompt{std::move(text), {}})) {
        state.agent_ready = false;
        end_code = d::kInternalErrorCode;
        co_return false;
    }
    // The follow-up's turn is the same task: its time and totals run on.
    state.accounting.totals = totals;
    state.accounting.carried = totals.active;
    state.accounting.carried_generation = state.generation;
    co_return true;
}
#pragma GCC diagnostic pop

}  // namespace quorvel::coding::runtime
