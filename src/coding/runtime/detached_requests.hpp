// Requests a caller cannot wait for: started on a task of their own on the current asynchronous
// runtime; their answer is dropped, and what the person sees comes from the runtime's live events.
#pragma once

#include <cstdint>
#include <optional>

#include "coding/runtime/runtime_handle.hpp"

namespace quorvel::coding::runtime::detached {

// Each is false, starting nothing, once the runtime is closed. Must be called on the
// asynchronous runtime.
bool undo(RuntimeHandle handle, std::optional<std::uint64_t> prompt_number);
// Dropped with the asynchronous runtime while its transaction is open, the runtime finishes the
// rewind as a recovery.
bool rewind(RuntimeHandle handle, std::uint64_t turn_id, bool code_only);
bool persona_report(RuntimeHandle handle);

}  // namespace quorvel::coding::runtime::detached
