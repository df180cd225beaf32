// Reading the conversation of the session a runtime is bound to, off the runtime's own threads.
#pragma once

#include <memory>

#include "base/async/task.hpp"
#include "coding/parts/session_binding.hpp"
#include "kernel/message.hpp"

namespace quorvel::coding::runtime {

// Null when the binding has no stored session or it cannot be read.
async::Task<std::shared_ptr<const kernel::SessionSnapshot>> load_stored_snapshot(const parts::SessionBinding& binding);

}  // namespace quorvel::coding::runtime
