// Snapshot requests: answered by the engine's next conversation snapshot, or failed together.
#include "coding/runtime/snapshot.hpp"

#include <utility>

#include "coding/runtime/agent_stop.hpp"
#include "coding/runtime/runtime_state.hpp"
#include "coding/runtime/stored_snapshot.hpp"
#include "coding/runtime/turn_completion.hpp"

namespace quorvel::coding::runtime {

namespace snapshot_detail {

constexpr std::string_view kNoCanonicalSnapshot = "runtime stopped before a canonical snapshot was available";
constexpr std::string_view kUncertainWhileStopping =
    "session persistence became uncertain while stopping the current agent: ";
// The turn of a stop whose session log could not be proven ends as a failure.
constexpr std::uint8_t kPersistenceEndCode = 5;

std::shared_ptr<const kernel::SessionSnapshot> conversation_as_session(const SharedConversation& conversation) {
    auto session = std::make_shared<kernel::SessionSnapshot>();
    session->messages = *conversation;
    return session;
}

void fail_waiters(RuntimeState& state, const RuntimeError& error) {
    for (auto& waiter : state.snapshot_waiters) (void)waiter.send(error);
    state.snapshot_waiters.clear();
}

bool has_stored_session(const RuntimeState& state) {
    return state.parts && state.parts->session.session_id && state.parts->session.session_store;
}

}  // namespace snapshot_detail

async::Task<void> answer_snapshot_waiters_with(RuntimeState& state, SharedConversation conversation) {
    if (state.parts && !snapshot_detail::has_stored_session(state))
        state.in_memory_conversation = snapshot_detail::conversation_as_session(conversation);
    if (state.snapshot_waiters.empty()) co_return;
    std::shared_ptr<const kernel::SessionSnapshot> session;
    if (snapshot_detail::has_stored_session(state)) session = co_await load_stored_snapshot(state.parts->session);
    if (!session) session = state.in_memory_conversation;
    if (!session) session = snapshot_detail::conversation_as_session(conversation);
    const SnapshotAnswer answer{std::move(conversation), std::move(session), state.conversation_revision};
    for (auto& waiter : state.snapshot_waiters) (void)waiter.send(answer);
    state.snapshot_waiters.clear();
}

async::Task<void> request_snapshot(RuntimeState& state, command::RequestSnapshot& request) {
    if (request.generation != state.generation || !state.agent_ready) {
        (void)request.reply.send(RuntimeError::unavailable());
        co_return;
    }
    state.snapshot_waiters.push_back(std::move(request.reply));
    if (state.active_turn || state.snapshot_requested) co_return;
    if (engine::send_command(state, harness::frontend::Transcript{})) {
        state.snapshot_requested = true;
        co_return;
    }
    state.agent_ready = false;
    snapshot_detail::fail_waiters(state, RuntimeError::delivery_failed());
    publish_phase(state, RuntimePhase::Stopped);
}

async::Task<void> answer_snapshot_waiters(RuntimeState& state, const StopOutcome& outcome) {
    namespace d = snapshot_detail;
    // A turn cut short by the stop has ended too: the waiters see the count that includes it.
    if (state.active_turn) ++state.conversation_revision;
    std::optional<std::string> failure;
    std::uint8_t code = outcome.end_code != kNoEndCode      ? outcome.end_code
                        : state.turn_end_code != kNoEndCode ? state.turn_end_code
                                                            : static_cast<std::uint8_t>(kernel::StopReason::Cancelled);
    // A snapshot taken while a turn was cut short is canonical only once the turn's end was seen.
    const bool canonical = outcome.snapshot && (outcome.snapshot_verified || !state.active_turn);
    // An agent that stopped without sending a snapshot leaves the session's committed one as the
    // conversation.
    std::shared_ptr<const kernel::SessionSnapshot> stored;
    if (!outcome.persistence_failure && !outcome.snapshot && d::has_stored_session(state))
        stored = co_await load_stored_snapshot(state.parts->session);
    if (outcome.persistence_failure) {
        failure = std::string(d::kUncertainWhileStopping) + *outcome.persistence_failure;
        code = d::kPersistenceEndCode;
        d::fail_waiters(state, RuntimeError::snapshot_unavailable(*failure));
    } else if (canonical) {
        co_await answer_snapshot_waiters_with(
            state, std::make_shared<const std::vector<kernel::Message>>(outcome.snapshot->messages));
    } else if (stored) {
        co_await answer_snapshot_waiters_with(
            state, std::make_shared<const std::vector<kernel::Message>>(stored->messages));
    } else {
        failure = std::string(d::kNoCanonicalSnapshot);
        d::fail_waiters(state, RuntimeError::snapshot_unavailable(*failure));
    }
    state.turn_end_code = kNoEndCode;
    if (!state.active_turn) co_return;
    const std::uint64_t turn = *state.active_turn;
    state.active_turn.reset();
    state.cancellation_pending = false;
    // A turn whose end the engine reported has its time already; one cut short stops its clock now.
    if (state.accounting.started) record_turn_active_time(state);
    emit(state, live::TurnEnded{std::move(failure), std::exchange(state.turn_record, std::nullopt), turn, code,
                                std::exchange(state.accounting.totals, {})});
}

}  // namespace quorvel::coding::runtime
