// The end of a turn in two steps: the engine's turn end starts the completion checks, and the
// conversation snapshot that follows answers the waiters and closes the turn.
#include "coding/runtime/turn_end.hpp"

#include <utility>

#include "coding/runtime/follow_up_command.hpp"
#include "coding/runtime/goal_continuation.hpp"
#include "coding/runtime/goal_provider_error.hpp"
#include "coding/runtime/loop_continuation_steps.hpp"
#include "coding/runtime/prompt_suggestion_task.hpp"
#include "coding/runtime/runtime_state.hpp"
#include "coding/runtime/snapshot.hpp"
#include "coding/runtime/turn_completion.hpp"

namespace quorvel::coding::runtime {

// A turn closes in two steps that share the runtime state. The engine's end event clears the
// in-flight flag, classifies a provider failure and runs the completion checks. The transcript
// snapshot that arrives later answers its waiters, then offers the ended turn to the goal, the
// loop and a follow-up in that order. The end is published only when none of them takes the turn
// over.
async::Task<void> on_turn_finished(RuntimeState& state, harness::frontend::TurnFinished finished) {
    state.turn_in_flight = false;
    if (finished.failure) {
        const ProviderFailureClass failure = goal::classify_provider_error(*finished.failure);
        state.provider_error_class = failure.value;
        state.provider_retry_after_secs = failure.retry_after_secs;
    }
    complete_turn(state, finished.stop);
    co_return;
}

async::Task<void> on_transcript_snapshot(RuntimeState& state, harness::frontend::TranscriptSnapshot snapshot) {
    state.snapshot_requested = false;
    // A snapshot can also be wanted by waiters alone, so it closes a turn only with an end code
    // recorded or a cancellation pending.
    const bool ends_turn = state.turn_end_code != kNoEndCode || state.cancellation_pending;
    if (ends_turn) ++state.conversation_revision;
    auto conversation = std::make_shared<const std::vector<kernel::Message>>(std::move(snapshot.transcript.messages));
    co_await answer_snapshot_waiters_with(state, conversation);
    if (!ends_turn) co_return;

    // A recorded code wins over a pending cancellation; Cancelled is used only when no code was
    // recorded.
    std::uint8_t code = state.turn_end_code != kNoEndCode ? state.turn_end_code
                                                          : static_cast<std::uint8_t>(kernel::StopReason::Cancelled);
    state.turn_end_code = kNoEndCode;
    state.cancellation_pending = false;
    // Read before the clear below, because the follow-up still needs to know whether requests were
    // open.
    const bool requests_were_open = !state.open_requests.empty();
    state.open_requests.clear();
    const std::uint64_t turn = state.active_turn.value_or(0);
    TurnTotals totals = std::exchange(state.accounting.totals, {});
    if (state.goal && state.goal->active &&
        goal_continuation::take_turn_end(state, code, conversation, totals))
        co_return;
    if (loop_continuation::hold_turn_for_next_round(state, code, conversation, totals)) co_return;
    const bool goes_on = co_await launch_follow_up(state, turn, code, totals, requests_were_open);
    if (goes_on) co_return;
    start_prompt_suggestion(state, code, turn, *conversation);
    publish_turn_end(state, code, turn, std::move(totals));
}

}  // namespace quorvel::coding::runtime
