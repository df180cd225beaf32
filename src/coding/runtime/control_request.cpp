// The owner's control requests: quiesce, resume, stop the agent, swap the engine, release.
#include "coding/runtime/control_request.hpp"

#include <utility>

#include "coding/runtime/agent_stop.hpp"
#include "coding/runtime/runtime_state.hpp"
#include "coding/runtime/runtime_task_commands.hpp"
#include "coding/runtime/snapshot.hpp"

namespace quorvel::coding::runtime {

namespace control_request_detail {

// Holds the runtime still under a new generation, once: a second quiesce changes nothing.
void quiesce(RuntimeState& state) {
    if (!state.quiesced) {
        advance_generation(state);
        state.steered_history.clear();
    }
    state.quiesced = true;
    publish_phase(state, RuntimePhase::Switching);
}

// Quiesces, withdraws the turn's open work and stops the agent; false when the stop left the
// session log unproven (the runtime then has a stop reason).
async::Task<bool> stop_agent(RuntimeState& state) {
    quiesce(state);
    cancel_open_work(state);
    StopOutcome outcome = co_await stop_active_agent(state);
    co_await answer_snapshot_waiters(state, outcome);
    std::optional<RuntimeError> failed = settle_stopped_agent(state, outcome);
    state.agent_ready = false;
    if (failed) {
        state.stop_reason = failed->text();
        co_return false;
    }
    co_return true;
}

async::Task<void> swap_kernel(RuntimeState& state, std::unique_ptr<Engine> engine) {
    if (state.stop_reason) {
        state.engine.reset();
        state.agent_ready = false;
        publish_phase(state, RuntimePhase::Stopped);
        co_return;
    }
    const bool was_quiesced = state.quiesced;
    const bool stopped = co_await stop_agent(state);
    if (!stopped) co_return;
    state.engine = std::move(engine);
    state.agent_ready = state.engine != nullptr;
    if (!was_quiesced) {
        state.quiesced = false;
        publish_phase(state, state.agent_ready ? RuntimePhase::Idle : RuntimePhase::Stopped);
    }
}

}  // namespace control_request_detail

async::Task<ControlStep> take_control_request(RuntimeState& state, ControlRequest request) {
    namespace d = control_request_detail;
    switch (request.kind) {
        case ControlKind::Quiesce: d::quiesce(state); break;
        case ControlKind::Resume:
            state.quiesced = false;
            publish_phase(state, state.agent_ready ? RuntimePhase::Idle : RuntimePhase::Stopped);
            break;
        case ControlKind::StopAgent: (void)co_await d::stop_agent(state); break;
        case ControlKind::SwapKernel: co_await d::swap_kernel(state, std::move(request.engine)); break;
        case ControlKind::Release: {
            if (!state.quiesced) advance_generation(state);
            co_await release_runtime(state, state.generation);
            (void)request.done.send(true);
            co_return ControlStep::Released;
        }
    }
    (void)request.done.send(true);
    co_return ControlStep::Continue;
}

}  // namespace quorvel::coding::runtime
