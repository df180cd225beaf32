// The subagent task tool's arguments as the model sends them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace quorvel::harness::subagent {

struct TaskArgs {
    std::string task;
    std::optional<std::string> instructions;
    std::optional<std::string> description;
    std::optional<std::string> model;  // a selection id of the model catalogue
    std::optional<std::string> effort;
};

// Read as `team::parse_args` reads `TeamArgs`: an object by key or an array by position.
Result<TaskArgs> parse_task_args(std::string_view text);

}  // namespace quorvel::harness::subagent
