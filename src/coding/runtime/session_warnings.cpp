// Publishing the warnings the session's rows and hooks leave in the runtime's slots.
#include "coding/runtime/session_warnings.hpp"

#include <utility>

#include "coding/runtime/runtime_state.hpp"

namespace quorvel::coding::runtime {

void publish_session_warnings(RuntimeState& state) {
    if (!state.parts || !state.parts->session.write_slots) return;
    auto& slots = *state.parts->session.write_slots;
    if (auto warning = slots.warning.take()) emit(state, live::Notice{std::move(*warning)});
    if (auto checkpoint = capabilities::session::take_turn_notice(slots.checkpoint))
        emit(state, live::Notice{std::move(*checkpoint)});
}

}  // namespace quorvel::coding::runtime
