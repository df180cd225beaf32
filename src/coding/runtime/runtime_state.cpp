// The operations the runtime task offers its handlers: phases, generations, events, engine commands.
#include "coding/runtime/runtime_state.hpp"

namespace quorvel::coding::runtime {

void publish_phase(RuntimeState& state, RuntimePhase phase) {
    state.phase = phase;
    state.ends.status_word->publish(state.generation, phase);
}

void advance_generation(RuntimeState& state) {
    ++state.generation;
    state.ends.emitter.generation_mirror->store(state.generation, std::memory_order_release);
    state.ends.status_word->publish(state.generation, state.phase);
}

void emit(RuntimeState& state, LiveEvent event) { emit_live_event(state.ends.emitter, std::move(event)); }

namespace engine {
bool send_command(RuntimeState& state, EngineCommand command) {
    if (!state.engine) return false;
    return state.engine->send_command(std::move(command));
}
}  // namespace engine

}  // namespace quorvel::coding::runtime
