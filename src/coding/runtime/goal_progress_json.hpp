// The stored JSON form of a goal's progress and of its checkpoint: compact, keys in a fixed order,
// read back strictly by later runs.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/result.hpp"
#include "coding/runtime/goal_checkpoint.hpp"
#include "coding/runtime/goal_state.hpp"

namespace quorvel::coding::runtime::goal_json {

nlohmann::ordered_json progress_to_json(const GoalProgress& progress);
// Unknown keys are ignored; a missing required key, a wrong type or an unknown name is an
// invalid-data error naming the field or the expected names.
Result<GoalProgress> progress_from_json(const nlohmann::ordered_json& value);

std::string encode_progress(const GoalProgress& progress);
// Exactly one JSON value; a key given twice fails.
Result<GoalProgress> decode_progress(std::string_view text);

// Corrupt ("controller checkpoint", the writer's message) when the working directory is not UTF-8.
Result<std::string> encode_checkpoint(const GoalCheckpoint& checkpoint);
// Corrupt ("controller checkpoint", the reader's message) for anything but one checkpoint object.
Result<GoalCheckpoint> decode_checkpoint(std::string_view text);

}  // namespace quorvel::coding::runtime::goal_json
