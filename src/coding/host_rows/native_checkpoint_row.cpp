// The native compaction checkpoint row: a tool-batch gate on the turn's workspace capture, the
// turn's checkpoint at its end, and the snapshot saved after each compaction or rewrite.
#include "coding/host_rows/native_checkpoint_row.hpp"

#include <unistd.h>

#include "base/log.hpp"
#include "capabilities/session/runtime_snapshot.hpp"
#include "capabilities/session/store_error.hpp"
#include "coding/host_rows/own_agent.hpp"
#include "coding/session_store/uncertain_commit.hpp"
#include "harness/events.hpp"
#include "harness/plugins/agent_loop_events.hpp"
#include "harness/plugins/policy_rows.hpp"
#include "harness/session.hpp"
#include "kernel/message_assembly.hpp"
#include "kernel/message_list.hpp"
#include "plexus/core.hpp"

// g++ 12 reports Asio's own coroutine frame allocator as mismatched; the pairing is Asio's and correct.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quorvel::coding::host_rows {

// Connects three harness events to the session's stored state. Before a tool batch runs and again
// when a turn settles, the handlers wait for the workspace capture and record its checkpoint in
// the agent's log; after a compaction or rewrite is committed, the conversation is rebuilt from
// the log and saved as a snapshot. mount creates one CheckpointRowState and shares it among all
// three subscribers. Failures do not stop the turn: they are posted to the session's notice slots
// or noted as a persistence error.
std::string compaction_save_notice(std::string_view error) {
    return "the compaction could not be saved (" + std::string(error) +
           "); the last saved state is intact — resolve the error and compact again";
}

namespace native_checkpoint_detail {

using session_store::NativeSessionState;

// Held through a shared pointer by both handlers and the commit callback, so it lives until the
// last of them is gone.
struct CheckpointRowState {
    plexus::Context ctx;
    std::shared_ptr<NativeSessionState> native;
};

// Waits for whatever capture the slot holds and records its checkpoint for `turn`.
plexus::Async<void> settle_capture(const CheckpointRowState& state, std::uint64_t turn) {
    // An empty result means there is nothing to record for this call.
    std::optional<session_store::SettledCapture> settled = co_await state.native->capture->settle();
    if (!settled) co_return;
    if (!settled->outcome.checkpoint) {
        // The warning and the notice go out only when `first` is set; otherwise the failure passes
        // silently. Either way no checkpoint is recorded.
        if (settled->first) {
            QV_WARN("quorvel_coding::native_checkpoint", "workspace checkpoint unavailable for this turn",
                    {"phase", "workspace_capture"}, {"process_id", static_cast<std::uint32_t>(::getpid())},
                    {"error", settled->outcome.error});
            state.native->slots->capture.post(std::string(kCaptureUnavailableNotice));
        }
        co_return;
    }
    // The current context is preferred over the mount context. For a delegated agent own_agent
    // gives null, so its tools have waited for the capture but nothing is written to a log.
    harness::AgentRef agent = own_agent(plexus::context::current_or(state.ctx));
    if (!agent) co_return;
    // The gate and the turn's end can both arrive here with the same capture; record_checkpoint
    // drops the repeat.
    record_checkpoint(*agent, turn, *settled->outcome.checkpoint);
}

// Holds a tool batch back until the capture has settled, so the tools cannot change files while
// the workspace is still being captured. The batch goes on even when the capture failed.
class BatchGate final : public plexus::ChainHandler<harness::ToolBatchChain> {
public:
    explicit BatchGate(std::shared_ptr<CheckpointRowState> state) : state_(std::move(state)) {}

    plexus::Async<std::vector<kernel::ToolResult>> call(harness::ToolBatch batch,
                                                        plexus::Next<harness::ToolBatchChain> next) override {
        const std::uint64_t turn = batch.turn;
        co_await settle_capture(*state_, turn);
        co_return co_await plexus::event::run_next(std::move(next), std::move(batch));
    }

private:
    std::shared_ptr<CheckpointRowState> state_;
};

// Covers turns that ran no tool batch, where the gate never had a chance to record the checkpoint.
class TurnCapture final : public harness::TurnSettlingHandler {
public:
    explicit TurnCapture(std::shared_ptr<CheckpointRowState> state) : state_(std::move(state)) {}

    plexus::Async<void> settle(const harness::TurnOutcome& outcome) override {
        harness::AgentRef agent = own_agent(state_->ctx);
        // Delegated agents and turn 0 leave before the wait, whereas the gate waits first and
        // looks for the agent afterwards.
        if (!agent || outcome.turn == 0) co_return;
        co_await settle_capture(*state_, outcome.turn);
    }

private:
    std::shared_ptr<CheckpointRowState> state_;
};

// The conversation as the engine sees it: the system prompt, then the log as displayed.
kernel::SessionSnapshot conversation_snapshot(const harness::Agent& agent) {
    // The system message has to be added before the log's messages so that it leads the history;
    // it is left out when the prompt is empty.
    std::vector<kernel::Message> messages;
    if (std::optional<kernel::Message> system = system_prompt_message(agent)) messages.push_back(std::move(*system));
    std::vector<kernel::Message> shown =
        kernel::message::assemble_for_display(harness::session::log_events(*agent.session()));
    messages.insert(messages.end(), std::make_move_iterator(shown.begin()), std::make_move_iterator(shown.end()));
    return kernel::message::history_from_messages(std::move(messages));
}

// Called for session commits of any kind, so the cheap event type test comes before the agent
// lookup and the rebuild of the whole conversation.
void save_after_reshaping(const CheckpointRowState& state, const harness::EventCommitted& committed) {
    namespace sev = kernel::session::ev;
    if (!std::holds_alternative<sev::Compacted>(committed.event) &&
        !std::holds_alternative<sev::MessagesRewritten>(committed.event))
        return;
    harness::AgentRef agent = harness::agent::find_by_name(state.ctx.core(), state.ctx.realm(), committed.session_id);
    // A delegated agent's compaction must not replace the snapshot of the main conversation, which
    // is stored under this row's session id.
    if (!agent || agent->parent_session_id()) return;

    const NativeSessionState& native = *state.native;
    if (native.store_dir.empty() || native.session_id.empty()) return;  // nothing is kept
    const kernel::SessionSnapshot snapshot = conversation_snapshot(*agent);
    // With a lease the save goes through it; without one the session id names the target.
    Result<void> saved = native.lease
                             ? capabilities::session::commit_runtime_snapshot(native.store_dir, *native.lease, snapshot)
                             : capabilities::session::save_snapshot_unleased(native.store_dir, native.session_id,
                                                                             snapshot);
    if (saved) return;
    // An uncertain commit is noted in the persistence error slot and ends here, because the notice
    // below promises that the last saved state is intact.
    if (session_store::note_uncertain_commit(native.slots->persistence_error, saved.error())) return;
    native.slots->compaction_notice.post(compaction_save_notice(saved.error().to_string()));
}

plexus::Async<Result<void>> mount(std::shared_ptr<NativeSessionState> native, plexus::Context ctx) {
    // `ctx` is copied into the state because the subscriptions below still need it.
    auto state = std::make_shared<CheckpointRowState>(CheckpointRowState{ctx, std::move(native)});
    // High priority puts the gate ahead of ordinary batch handlers, which then run after the
    // capture has settled.
    harness::event::subscribe_tool_batch(ctx, std::make_shared<BatchGate>(state), plexus::Priority::high);
    harness::event::subscribe_turn_settling(ctx, std::make_shared<TurnCapture>(state));
    auto committed = harness::event::on_session_commit(
        ctx, [state](const harness::EventCommitted& e) { save_after_reshaping(*state, e); });
    // Ties the commit subscription to the context, so the callback does not outlive the row.
    harness::event::defer_unsubscribe_session_commit(ctx, committed);
    co_return ok();
}

}  // namespace native_checkpoint_detail

std::shared_ptr<plexus::Plugin> native_compaction_checkpoint_row(
    std::shared_ptr<session_store::NativeSessionState> state) {
    return harness::policy::make_row(
        {"native-compaction-checkpoint", "keep native session checkpoints and wait for workspace capture before local tools",
         {}, {"agents", "system-prompt"}, {}},
        [state](plexus::Context ctx, const plexus::RowConfig&) {
            // `state` is copied for each mount, so the plugin keeps its own share for a later one.
            return native_checkpoint_detail::mount(state, std::move(ctx));
        });
}

}  // namespace quorvel::coding::host_rows

#pragma GCC diagnostic pop
