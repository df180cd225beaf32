// The rewind checkpoint (tag 42): the store's rewind transaction opened on a blocking thread, its
// receipt handed back inside a transaction that the front end must finish.
#include <exception>
#include <memory>
#include <utility>

#include "base/async/runtime.hpp"
#include "capabilities/session/rewind_error.hpp"
#include "coding/runtime/prompt_suggestion_task.hpp"
#include "coding/runtime/rewind_commands.hpp"
#include "coding/runtime/runtime_state.hpp"

namespace quorvel::coding::runtime {

namespace rewind_checkpoint_detail {

constexpr std::string_view kCheckpointUpdateFailed = "rewind checkpoint update failed: ";
constexpr std::string_view kCheckpointTaskFailed = "rewind checkpoint task failed: ";

bool is_combined_failure(const Error& error) {
    const auto* typed = capabilities::session::rewind_store_error(error);
    return typed && typed->as<capabilities::session::rewind_err::Compensation>();
}

}  // namespace rewind_checkpoint_detail

async::Task<void> rewind_checkpoint(RuntimeState& state, command::RewindCheckpoint& request) {
    namespace d = rewind_checkpoint_detail;
    if (request.generation != state.generation || request.revision != state.conversation_revision ||
        state.active_turn || state.turn_in_flight || state.quiesced || state.keyed_progress.busy() ||
        state.rewind_transaction_open) {
        (void)request.reply.send(RuntimeError::busy());
        co_return;
    }
    if (!state.parts) {
        (void)request.reply.send(RuntimeError::unavailable());
        co_return;
    }
    capabilities::session::RewindStoreHandle store = runtime_rewind_store(*state.parts);
    if (!store) {
        (void)request.reply.send(RuntimeError::code_rewind_unavailable(std::string(kRewindNeedsPersistentSession)));
        co_return;
    }
    if (!request.point) {
        (void)request.reply.send(RuntimeError::rewind_point_unavailable(0));
        co_return;
    }
    const RewindPoint point = *request.point;
    {
        auto list = [store] { return store->list_points(); };
        const std::vector<RewindPoint> points = co_await async::spawn_blocking(std::move(list));
        // Every field counts: a point whose trees changed since the listing is another point.
        if (std::find(points.begin(), points.end(), point) == points.end()) {
            (void)request.reply.send(RuntimeError::rewind_point_unavailable(point.turn_id));
            co_return;
        }
    }
    abort_prompt_suggestion(state);
    publish_phase(state, RuntimePhase::Switching);

    const bool code_only = request.code_only != 0;
    std::optional<kernel::SessionSnapshot> target;
    if (!code_only && request.target) target = *std::exchange(request.target, nullptr);
    auto update = [store, point, target = std::move(target), code_only]() mutable {
        return store->update_checkpoint(point, std::move(target), code_only);
    };
    std::optional<Result<RewindReceipt>> updated;
    std::exception_ptr fault;
    try {
        updated.emplace(co_await async::spawn_blocking(std::move(update)));
    } catch (...) {
        fault = std::current_exception();
    }
    if (fault) {
        if (async::is_cancellation(fault)) std::rethrow_exception(fault);
        stop_agent_after_rewind(state);
        (void)request.reply.send(RuntimeError::code_rewind_unavailable(std::string(d::kCheckpointTaskFailed) +
                                                                       async::describe_exception(fault)));
        co_return;
    }
    if (!*updated) {
        const Error& error = updated->error();
        if (d::is_combined_failure(error)) {
            stop_agent_after_rewind(state);
        } else {
            publish_phase(state, RuntimePhase::Idle);
        }
        if (code_only) {
            (void)request.reply.send(RuntimeError::code_rewind_unavailable(error.message()));
        } else {
            (void)request.reply.send(RuntimeError::reconfigure_failed(std::string(d::kCheckpointUpdateFailed) +
                                                                      error.message()));
        }
        co_return;
    }
    // A requester that is gone drops the transaction, which finishes it as a recovery.
    // One store journal at a time: a second transaction would overwrite the first one's, and the
    // two finishes could leave the tree of one rewind under the conversation of the other.
    state.rewind_transaction_open = true;
    auto transaction = std::make_shared<RewindTransaction>(std::move(**updated), std::move(request.sender),
                                                           state.generation);
    (void)request.reply.send(std::move(transaction));
}

}  // namespace quorvel::coding::runtime
