// The tools through which the model asks the person something, told apart from tools that act.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "capabilities/tools/user_input.hpp"
#include "config/json_value.hpp"
#include "kernel/message.hpp"

namespace quorvel::coding::runtime {

bool is_question_tool(std::string_view name);

// Some call names a tool other than `request_user_input` and `ask_user`.
bool has_acting_tool_call(const std::vector<kernel::ToolCall>& calls);

// The question a finished question call left open, read from its result when there is one.
std::optional<capabilities::tools::PendingUserQuestion> persist_question_if_any(
    const std::optional<config::JsonValue>& result);

}  // namespace quorvel::coding::runtime
