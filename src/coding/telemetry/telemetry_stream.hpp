// The coding runtime's telemetry stream: the sink, the context every event carries (the session's
// scope and the current turn, round and request numbers) and the secrets kept out of events.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>

#include "coding/telemetry/telemetry_sink.hpp"
#include "config/redact.hpp"

namespace quorvel::coding::telemetry {

struct TelemetryNumbers {
    std::uint64_t turn = 0;
    std::uint32_t round = 0;
    std::uint64_t request = 0;

    bool operator==(const TelemetryNumbers&) const = default;
};

// The characters of a failure's text an event keeps.
inline constexpr std::size_t kErrorDataChars = 200;

class TelemetryStream {
public:
    TelemetryStream(TelemetryHandle sink, TelemetryScope scope, config::SecretSet secrets = {})
        : sink_(std::move(sink)), scope_(std::move(scope)), secrets_(std::move(secrets)) {}

    void set_numbers(const TelemetryNumbers& numbers) {
        std::lock_guard lock(mutex_);
        numbers_ = numbers;
    }
    TelemetryNumbers numbers() const {
        std::lock_guard lock(mutex_);
        return numbers_;
    }

    // Each completes the event with the common fields and hands it to the sink; without a sink
    // nothing happens. A model call carries the current numbers, a tool call the numbers `at` its
    // start. An error text is cleared of the configured secrets, then cut to
    // kErrorDataChars characters.
    void emit(LlmChatEvent event) const;
    void emit(const ToolCallEvent& event, const TelemetryNumbers& at) const;

private:
    TelemetryScope scope_at(const TelemetryNumbers& numbers) const;

    TelemetryHandle sink_;
    TelemetryScope scope_;
    config::SecretSet secrets_;
    mutable std::mutex mutex_;
    TelemetryNumbers numbers_;
};

}  // namespace quorvel::coding::telemetry
