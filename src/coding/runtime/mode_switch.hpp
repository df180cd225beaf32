// Switching the live runtime's permission mode (tag 10): the mode flags, a model bound to the mode
// through the in-place retune, and the reminder that tells the model about the new mode.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/async/task.hpp"
#include "coding/runtime/runtime_command.hpp"
#include "coding/runtime/session_mode.hpp"

namespace quorvel::coding::runtime {

struct RuntimeState;

// The model and effort in use when the runtime last went into "plan" with a change of model, so
// that going back to a "build" that names no model restores them.
struct PrePlanSelection {
    std::string provider;
    std::optional<std::string> reasoning_effort;
    std::optional<std::string> session_id;
    std::string config_identity;
};

namespace mode_switch {
// What the model may do in `mode`, as the reminder says it.
std::string_view description(SessionMode mode);
// "<system-reminder>The person switched from build mode to auto mode: ….</system-reminder>"
std::string reminder(SessionMode from, SessionMode to);
}  // namespace mode_switch

async::Task<void> switch_mode(RuntimeState& state, command::SwitchMode& request);

}  // namespace quorvel::coding::runtime
