// Planning an undo: the conversation as it was before one of the person's prompts.
#pragma once

#include <cstdint>
#include <optional>

#include "base/result.hpp"
#include "coding/runtime/runtime_error.hpp"
#include "coding/runtime/undo_records.hpp"

namespace quorvel::coding::runtime {

// `prompt_number` counts the person's own prompts from 1 (markers such as the interruption note
// do not count); none takes the last. UndoOutOfRange for 0 or a number past the last.
Result<UndoPlan, RuntimeError> plan_undo(const kernel::SessionSnapshot& snapshot,
                                         std::optional<std::uint64_t> prompt_number);

}  // namespace quorvel::coding::runtime
