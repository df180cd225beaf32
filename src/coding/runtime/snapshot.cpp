// Snapshot requests (refused until the snapshot steps are written).
#include "coding/runtime/snapshot.hpp"

#include "coding/runtime/agent_stop.hpp"
#include "coding/runtime/command_admission.hpp"
#include "coding/runtime/runtime_state.hpp"

namespace quorvel::coding::runtime {

async::Task<void> request_snapshot(RuntimeState&, command::RequestSnapshot request) {
    (void)request.reply.send(refused_command_error(7));
    co_return;
}

void answer_snapshot_waiters(RuntimeState& state, const StopOutcome&) {
    for (auto& waiter : state.snapshot_waiters) {
        (void)waiter.send(
            RuntimeError::snapshot_unavailable("runtime stopped before a canonical snapshot was available"));
    }
    state.snapshot_waiters.clear();
}

}  // namespace quorvel::coding::runtime
