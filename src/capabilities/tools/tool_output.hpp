// The one answer a tool call gives: its text, and whether it reports a failure.
#pragma once

#include <string>

#include "kernel/tool_result.hpp"

namespace quorvel::capabilities::tools {

inline kernel::ToolResult tool_output(std::string text, bool is_error) {
    kernel::ToolResult result;
    result.output = std::move(text);
    result.is_error = is_error;
    return result;
}

}  // namespace quorvel::capabilities::tools
