// Taking the model provider away from a running runtime (the person signed out): goal and loop
// ended, the agent stopped and its conversation kept, the tree retuned to its signed-out state,
// delegated work given placeholders, and the provider marked unavailable for the reason given.
#pragma once

#include "base/async/task.hpp"
#include "coding/runtime/runtime_command.hpp"

namespace quorvel::coding::runtime {

struct RuntimeState;

inline constexpr std::string_view kProviderDeactivatedReason = "provider deactivated";

async::Task<void> deactivate_provider(RuntimeState& state, command::DeactivateProvider& request);

}  // namespace quorvel::coding::runtime
