// The task specification command: the gate in front of the session agent's `/spec`, and what a
// successful pin or unpin changes in the runtime.
#pragma once

#include <string_view>

#include "base/async/task.hpp"
#include "coding/runtime/runtime_command.hpp"

namespace quorvel::coding::runtime {

struct RuntimeState;

// A change when the first word is exactly "pin" or "unpin"; anything else reads.
bool is_task_spec_change(std::string_view arguments);

async::Task<void> answer_task_specs(RuntimeState& state, command::TaskSpecs& request);

}  // namespace quorvel::coding::runtime
