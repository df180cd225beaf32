// The tools through which the model asks the person something, told apart from tools that act.
#pragma once

#include <string_view>
#include <vector>

#include "kernel/message.hpp"

namespace quorvel::coding::runtime {

bool is_question_tool(std::string_view name);

// Some call names a tool other than `request_user_input` and `ask_user`.
bool has_acting_tool_call(const std::vector<kernel::ToolCall>& calls);

}  // namespace quorvel::coding::runtime
