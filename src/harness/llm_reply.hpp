// What one model request yields: the reply record or the request error record.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kernel/message.hpp"
#include "kernel/session/event.hpp"

namespace quorvel::harness {

// Plain records for the outcome of one model request: a reply with its text, reasoning, tool calls
// and usage, or an error that may carry a partial reply. They have no behaviour of their own, and
// their flags start as false until the code filling them sets them.
struct LlmUsage {
    bool reported = false;
    kernel::TokenUsage tokens;
};

struct LlmReply {
    std::string text;
    std::string reasoning;
    std::vector<kernel::ReasoningBlock> reasoning_blocks;
    std::vector<kernel::ToolCall> tool_calls;  // completion order
    LlmUsage usage;
    bool truncated = false;  // cut off by the output limit
    std::optional<std::string> response_id;
    std::optional<std::string> response_model;
    bool saw_tool_stream = false;
};

// Has no place for tool calls or usage, so an error can hand on only text and reasoning.
struct PartialReply {
    std::string text;
    std::string reasoning;
    std::vector<kernel::ReasoningBlock> reasoning_blocks;
};

struct LlmRequestError {
    std::optional<kernel::session::RateLimitPause> rate_limit;
    std::string message;
    std::optional<std::string> code;
    std::optional<std::chrono::milliseconds> retry_after;
    std::optional<std::uint16_t> status;
    bool context_overflow = false;
    bool retryable = false;
    bool saw_tool_stream = false;
    bool empty_reply = false;
    std::optional<PartialReply> partial;
};

}  // namespace quorvel::harness
