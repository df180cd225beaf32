// Structured provider log records: a target, a message and named fields, written through spdlog.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel::capabilities::provider::detail {

enum class LogLevel { debug, info, warn };

struct LogRecord {
    LogLevel level;
    std::string target;
    std::string message;
    std::vector<std::pair<std::string, std::string>> fields;

    // The value of a field, empty when absent.
    std::string field(std::string_view name) const {
        for (const auto& [k, v] : fields)
            if (k == name) return v;
        return {};
    }
    bool has_field(std::string_view name) const {
        for (const auto& [k, v] : fields)
            if (k == name) return true;
        return false;
    }
};

void log_record(LogRecord record);

// Tests observe records here; returns the previous observer.
using LogObserver = std::function<void(const LogRecord&)>;
LogObserver set_log_observer(LogObserver observer);

inline constexpr std::string_view kTargetOpenAiCompat = "quorvel_capabilities::provider::openai_compat";
inline constexpr std::string_view kTargetRetry = "quorvel_capabilities::provider::retry";
inline constexpr std::string_view kTargetLatency = "quorvel_capabilities::provider::latency";

}  // namespace quorvel::capabilities::provider::detail
