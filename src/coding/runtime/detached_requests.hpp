// Requests a caller cannot wait for: started on a task of their own on the current asynchronous
// runtime; their answer is dropped, and what the person sees comes from the runtime's live events.
#pragma once

#include <cstdint>
#include <optional>

#include "coding/runtime/runtime_handle.hpp"

namespace quorvel::coding::runtime::detached {

// False, starting nothing, once the runtime is closed. Must be called on the asynchronous runtime.
bool undo(RuntimeHandle handle, std::optional<std::uint64_t> prompt_number);

}  // namespace quorvel::coding::runtime::detached
