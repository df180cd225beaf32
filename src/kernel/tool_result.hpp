// What every tool call yields.
#pragma once

#include <string>
#include <vector>

#include "kernel/message.hpp"

namespace quorvel::kernel {

struct ToolResult {
    std::string call_id;
    std::string output;
    std::vector<ImageContent> images;
    bool is_error = false;

    bool operator==(const ToolResult&) const = default;
};

}  // namespace quorvel::kernel
