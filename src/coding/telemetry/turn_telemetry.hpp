// Usage events of a coding turn: the kernel hook `telemetry` reports every model call (`llm_chat`,
// with where the prompt's tokens went) and every failed turn; the tool middleware `tool-telemetry`
// reports every tool call (`tool_call`, with its duration and outcome).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "coding/telemetry/telemetry_stream.hpp"
#include "kernel/hook.hpp"
#include "kernel/tool_middleware.hpp"

namespace quorvel::coding::telemetry {

inline constexpr std::string_view kTelemetryHookName = "telemetry";
inline constexpr std::string_view kToolTelemetryName = "tool-telemetry";

// The class of a failed model call's text: the first matching test of a fixed list decides.
LlmErrorKind classify_llm_error(std::string_view text);

// What the last request's prompt was estimated to hold, in tokens.
struct PromptEstimates {
    std::uint32_t system = 0;
    std::uint32_t message = 0;
    std::uint32_t known_message = 0;  // assistant messages counted by their own reported size
    std::uint32_t tool_result = 0;
    std::uint32_t tool_def = 0;
    std::uint32_t messages = 0;

    bool operator==(const PromptEstimates&) const = default;
};

PromptEstimates estimate_prompt(const std::vector<kernel::Message>& messages,
                                const std::vector<kernel::ToolDef>& tools);

struct PromptBreakdown {
    std::uint32_t system = 0;
    std::uint32_t message = 0;
    std::uint32_t tool_result = 0;
    std::uint32_t tool_def = 0;

    bool operator==(const PromptBreakdown&) const = default;
};

// The provider's reported input tokens shared out over the estimates.
PromptBreakdown split_prompt_tokens(std::uint32_t reported_input, const PromptEstimates& estimates);

// Shared by the hook and the middleware of one runtime.
class TurnTelemetry {
public:
    TurnTelemetry(std::shared_ptr<TelemetryStream> stream, Clock& clock = system_clock())
        : stream_(std::move(stream)), clock_(clock) {}

    const std::shared_ptr<TelemetryStream>& stream() const { return stream_; }
    Clock& clock() const { return clock_; }

    struct PendingCall {
        std::string tool;
        Clock::MonoTime started;
        TelemetryNumbers numbers;
    };

    void set_estimates(const PromptEstimates& estimates);
    PromptEstimates estimates() const;
    void set_last_error(std::string text);
    std::optional<std::string> take_last_error();
    void start_call(const std::string& id, PendingCall call);
    std::optional<PendingCall> finish_call(const std::string& id);

private:
    std::shared_ptr<TelemetryStream> stream_;
    Clock& clock_;
    mutable std::mutex mutex_;
    PromptEstimates estimates_;
    std::optional<std::string> last_error_;
    std::map<std::string, PendingCall> pending_;
};

kernel::HookHandle telemetry_hook(std::shared_ptr<TurnTelemetry> telemetry);
kernel::MiddlewareHandle tool_telemetry_middleware(std::shared_ptr<TurnTelemetry> telemetry);

}  // namespace quorvel::coding::telemetry
