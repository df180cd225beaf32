// The chat-completions request body built from the engine's messages, tools and options.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "capabilities/provider/provider.hpp"
#include "capabilities/provider/reasoning_split.hpp"

namespace quorvel::capabilities::provider::openai_compat {

// What the body depends on besides the request itself.
struct BodyInputs {
    std::string model;
    bool supports_vision = false;
    bool supports_reasoning_effort = false;
    std::optional<std::uint32_t> max_tokens;
    std::optional<std::string> thinking_type;
    std::optional<std::string> thinking_keep;
    reasoning::ReasoningHistory history = reasoning::ReasoningHistory::Include;
    // The service names its reasoning field `reasoning` rather than `reasoning_content`.
    bool reasoning_field_is_plain = false;
};

// The model id normalised for the DeepSeek V4 test: trimmed, lower-cased, "_" and " " as "-".
bool is_deepseek_v4_model(std::string_view model);

// An assistant tool call's argument text as sent: unchanged when JSON, else repaired, else wrapped.
std::string wire_arguments(const kernel::ToolCall& call);

// A tool's parameter schema as sent: parsed (an object when it is not JSON) and normalised.
nlohmann::ordered_json tool_parameters(const kernel::ToolDef& tool);

nlohmann::ordered_json build_messages(const BodyInputs& inputs, const std::vector<kernel::Message>& messages);

nlohmann::ordered_json build_body(const BodyInputs& inputs, const std::vector<kernel::Message>& messages,
                                  const std::vector<kernel::ToolDef>& tools, const kernel::ChatOptions& options);

}  // namespace quorvel::capabilities::provider::openai_compat
