// Per-request records: tool definitions, reasoning effort, tool choice and request options.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.hpp"
#include "kernel/message.hpp"

namespace quorvel::kernel {

// The tool description sent to a model. `parameters` holds the input schema as JSON text.
struct ToolDef {
    std::string name;
    std::string description;
    std::string parameters;

    bool operator==(const ToolDef&) const = default;
};

enum class ReasoningEffort : std::uint8_t { Low = 0, Medium = 1, High = 2, XHigh = 3, Max = 4 };

// "low", "medium", "high", "xhigh", "max": what people type and configuration files hold.
std::string_view effort_word(ReasoningEffort effort);
// "Low", "Medium", "High", "XHigh", "Max": the JSON form.
std::string_view effort_json_name(ReasoningEffort effort);

struct ToolChoice {
    enum class Kind : std::uint8_t { Auto, None, Required, Specific };
    Kind kind = Kind::Auto;
    std::string tool;  // only for Specific

    static ToolChoice specific(std::string tool) { return {Kind::Specific, std::move(tool)}; }
    bool operator==(const ToolChoice&) const = default;
};

struct ReasoningLoopConfig {
    bool enabled = true;
    std::uint64_t min_period = 32;
    std::uint64_t max_period = 1024;
    std::uint64_t min_repeats = 4;
    std::uint64_t min_repeated_chars = 1024;

    bool operator==(const ReasoningLoopConfig&) const = default;
};

struct ChatOptions {
    std::optional<ReasoningEffort> reasoning_effort;
    std::optional<std::uint32_t> max_tokens;
    std::optional<float> temperature;
    std::optional<ReasoningLoopConfig> reasoning_loop_guard;
    ToolChoice tool_choice;

    bool operator==(const ChatOptions&) const = default;
};

// The chat options a host sets over a row's own (reasoning effort, limits, the loop guard); unset
// members leave the row's values.
struct ChatOptionsPatch {
    std::optional<ReasoningLoopConfig> reasoning_loop_guard;
    std::optional<ReasoningEffort> reasoning_effort;
    std::optional<std::uint32_t> max_tokens;
    std::optional<float> temperature;

    bool operator==(const ChatOptionsPatch&) const = default;
};

// A model request: what every back end receives.
struct ModelRequest {
    std::vector<Message> messages;
    std::vector<ToolDef> tools;
    ChatOptions options;
};

nlohmann::ordered_json to_json(const ToolDef& def);
nlohmann::ordered_json to_json(ReasoningEffort effort);
nlohmann::ordered_json to_json(const ToolChoice& choice);
nlohmann::ordered_json to_json(const ReasoningLoopConfig& config);
// `reasoning_effort`, `max_tokens`, `temperature`, `reasoning_loop_guard` (left out when none),
// `tool_choice`.
nlohmann::ordered_json to_json(const ChatOptions& options);
// Only the members the patch sets, loop guard first.
nlohmann::ordered_json to_json(const ChatOptionsPatch& patch);

namespace chat_options {
// `key`: the effort's JSON name ("XHigh"), or null.
void write_effort_field(nlohmann::ordered_json& object, std::string_view key,
                        const std::optional<ReasoningEffort>& effort);
// `key`: the guard's five members in order, or null.
void write_loop_guard_field(nlohmann::ordered_json& object, std::string_view key,
                            const std::optional<ReasoningLoopConfig>& guard);
}  // namespace chat_options

Result<ToolDef> tool_def_from_json(const nlohmann::ordered_json& value);
Result<ReasoningEffort> effort_from_json(const nlohmann::ordered_json& value);
Result<ToolChoice> tool_choice_from_json(const nlohmann::ordered_json& value);
Result<ReasoningLoopConfig> loop_config_from_json(const nlohmann::ordered_json& value);
Result<ChatOptions> chat_options_from_json(const nlohmann::ordered_json& value);

}  // namespace quorvel::kernel
