// Recovering the runtime task from a handler that threw.
#include "coding/runtime/runtime_fault.hpp"

#include <string>

#include "base/async/runtime.hpp"
#include "base/log.hpp"
#include "coding/runtime/command_admission.hpp"
#include "coding/runtime/runtime_state.hpp"
#include "coding/runtime/turn_completion.hpp"

namespace quorvel::coding::runtime {

namespace runtime_fault_detail {

constexpr std::string_view kFaultLogTarget = "quorvel_coding::runtime";

// The task ends without waiting for anything: the agent is dropped (which ends it) rather than
// stopped within its grace, so nothing here awaits or talks to the engine.
void end_after_fault(RuntimeState& state) {
    close_pending_inputs(state.ends.emitter);
    for (auto& waiter : state.snapshot_waiters) (void)waiter.send(RuntimeError::unavailable());
    state.snapshot_waiters.clear();
    drain_commands(state.ends.commands, state.ends.emitter);
    state.commands_open = false;
    state.engine.reset();
    state.app.reset();
    state.agent_ready = false;
    publish_phase(state, RuntimePhase::Stopped);
    // Nothing is left to take the answer of the goal's timer or evaluation.
    if (state.goal) state.goal->goal_token.cancel();
    state.parts.reset();
    state.ends.lifecycle.send(LifecycleRecord{state.exit_byte, state.stop_timed_out});
}

}  // namespace runtime_fault_detail

bool recover_from_handler_fault(RuntimeState& state, std::exception_ptr fault) {
    namespace d = runtime_fault_detail;
    if (async::is_cancellation(fault)) std::rethrow_exception(fault);
    const std::string what = async::describe_exception(fault);
    log::write(log::Level::error, d::kFaultLogTarget, "runtime handler failed",
               {{"error", what}, {"generation", state.generation}, {"ending", state.ending}});
    if (!state.ending) {
        try {
            stop_serving_agent(state, what, std::string(kHandlerFaultPrefix) + what,
                               /*end_turn=*/state.active_turn.has_value());
            return true;
        } catch (...) {
            log::write(log::Level::error, d::kFaultLogTarget, "runtime stop after a handler failure failed",
                       {{"error", async::describe_exception(std::current_exception())}});
        }
    }
    d::end_after_fault(state);
    return false;
}

}  // namespace quorvel::coding::runtime
