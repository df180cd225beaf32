// The binding a rebuild answers with: working directory, session and generation.
#pragma once

#include "coding/runtime/runtime_state.hpp"

namespace quorvel::coding::runtime {

inline RuntimeBinding current_binding(const RuntimeState& state) {
    std::optional<std::string> session;
    if (state.parts) session = state.parts->session.session_id;
    return RuntimeBinding{state.config.settings.working_dir, std::move(session), state.generation};
}

}  // namespace quorvel::coding::runtime
