// Pairs each tool result of a history with the call that asked for it, through one hash map of
// call ids built in a single pass.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "kernel/message.hpp"

namespace quorvel::coding::runtime::controllers {

struct CallSite {
    std::size_t message_index = 0;
    const kernel::ToolCall* call = nullptr;
};

// One entry per message: for a Tool message, the latest call at or after `from` and before it
// whose id equals its `tool_call_id`; none for other messages and for unmatched results.
std::vector<std::optional<CallSite>> pair_tool_results(std::span<const kernel::Message> messages,
                                                       std::size_t from = 0);

}  // namespace quorvel::coding::runtime::controllers
