// Where the coding runtime's telemetry events go. The product installs no sink, so nothing is
// recorded or sent; a sink only records what it is handed and never fails its caller.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::coding::telemetry {

enum class LlmErrorKind : std::uint8_t {
    network_error,
    auth_error,
    rate_limited,
    server_error,
    stream_interrupted,
    stream_timeout,
    context_overflow,
    other,
};

std::string_view error_kind_name(LlmErrorKind kind);

// One model request, recorded when its stream ends.
struct LlmChatEvent {
    std::uint32_t duration_ms = 0;
    std::uint32_t tool_calls_count = 0;
    std::uint32_t input_tokens = 0;
    std::uint32_t output_tokens = 0;
    std::uint32_t cached_tokens = 0;
    bool had_error = false;
    std::uint32_t context_window = 0;
    std::uint32_t system_tokens = 0;
    std::uint32_t tool_def_tokens = 0;
    std::uint32_t tool_result_tokens = 0;
    std::uint32_t message_tokens = 0;
    std::uint32_t messages_count = 0;
    std::optional<LlmErrorKind> error_kind;
    std::optional<std::string> error_data;  // the failure's text, secrets removed

    bool operator==(const LlmChatEvent&) const = default;
};

enum class ToolErrorKind : std::uint8_t {
    not_found,
    invalid_args,
    execution_failed,
    denied_by_user,
    blocked_by_hook,
    loop_detected,
    skill_not_found,
    skill_disabled,
    skill_empty_template,
    warning,
    other,
};

std::string_view tool_error_kind_name(ToolErrorKind kind);

// One tool call, recorded when its result is in.
struct ToolCallEvent {
    std::string name;
    bool success = true;
    std::uint64_t duration_ms = 0;
    std::optional<ToolErrorKind> error_kind;

    bool operator==(const ToolCallEvent&) const = default;
};

// The context copied into every event recorded while it is set.
struct TelemetryScope {
    std::optional<std::string> model;
    std::optional<std::string> provider;
    std::optional<std::string> provider_host;
    std::optional<std::string> purpose;
    std::optional<std::string> session;  // a canonical UUID text
    // Where in the conversation the event happened, for the main agent's own events.
    std::optional<std::uint64_t> turn;
    std::optional<std::uint32_t> round;
    std::optional<std::uint64_t> request;

    bool operator==(const TelemetryScope&) const = default;
};

class TelemetrySink {
public:
    virtual ~TelemetrySink() = default;
    virtual void track_llm_chat(const TelemetryScope& scope, const LlmChatEvent& event) = 0;
    virtual void track_tool_call(const TelemetryScope& /*scope*/, const ToolCallEvent& /*event*/) {}
};
// Null: telemetry is off and recording does nothing.
using TelemetryHandle = std::shared_ptr<TelemetrySink>;

// The base URL's host; when the URL does not parse, the vendor's public API host for "claude" and
// "openai", this machine's name for "ollama", otherwise none.
std::optional<std::string> provider_host(std::string_view kind, std::string_view base_url);

}  // namespace quorvel::coding::telemetry
