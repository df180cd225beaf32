// A back end's failure record and the events of a streamed model reply.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "kernel/message.hpp"

namespace quorvel::kernel::provider {

struct ProviderError {
    std::optional<std::uint64_t> retry_after_ms;  // the server's wait, to the millisecond
    std::string message;
    std::string code;  // empty when the back end gave none
    std::optional<std::uint16_t> http_status;
    bool retryable = false;

    bool operator==(const ProviderError&) const = default;
};

namespace event {

struct Text {
    std::string text;
};
struct Reasoning {
    std::string text;
};
struct ReasoningBlock {
    std::string opaque;
    std::string provider;
};
struct ToolCall {
    std::string id;
    std::string name;
    std::string arguments;
};
// Progress of a streaming tool call, for live display only.
struct ToolCallDelta {
    std::string arguments;
    std::optional<std::string> id;
    std::optional<std::string> name;
    std::uint64_t index = 0;
};
struct Usage {
    TokenUsage usage;
};
struct ResponseId {
    std::string id;
};
struct ResponseModel {
    std::string model;
};
struct Error {
    ProviderError error;
};
struct Malformed {};
struct Done {
    bool truncated = false;
};

}  // namespace event

// The variant index is the event's kind number (0 text delta ... 10 length flag).
using StreamEvent =
    std::variant<event::Text, event::Reasoning, event::ReasoningBlock, event::ToolCall,
                 event::ToolCallDelta, event::Usage, event::ResponseId, event::ResponseModel,
                 event::Error, event::Malformed, event::Done>;

}  // namespace quorvel::kernel::provider
