// The JSON Lines events of a headless run: one object per line, its type under "type".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/result.hpp"

namespace quorvel::cli::jsonl {

using Object = nlohmann::ordered_json;

Object run_started(std::string_view provider, std::string_view model);
Object message_delta(std::string_view text);
Object reasoning_delta(std::string_view text);
Object tool_started(std::string_view id, std::string_view name, std::string_view arguments);
Object tool_completed(std::string_view id, std::string_view content, bool is_error);

struct UsageFields {
    std::uint32_t round = 0;
    std::uint64_t turn_id = 0;
    std::optional<std::string> request_id;
    std::uint64_t prompt_tokens = 0;
    std::uint64_t completion_tokens = 0;
    std::uint64_t cached_tokens = 0;
    std::optional<std::uint64_t> elapsed_ms;
    std::optional<std::uint64_t> reasoning_elapsed_ms;
};
Object usage(const UsageFields& fields);

Object error(std::string_view message, std::optional<std::uint16_t> http_status, std::optional<std::string_view> code,
             std::optional<bool> retryable);

struct RetryFields {
    std::string_view kind;  // "stream_recovery", "provider_open", "output_truncation"
    std::optional<std::uint32_t> attempt;
    std::optional<std::uint32_t> max_attempts;
    std::optional<bool> recovered;
    std::optional<std::uint64_t> backoff_secs;
    std::optional<std::string_view> reason;
};
Object retry(const RetryFields& fields);

Object warning(std::string_view message);

struct RateLimitFields {
    std::string_view reset_at;
    std::string_view reset_label;
    std::optional<std::uint64_t> seconds_until_reset;
    bool auto_resuming = false;
    std::optional<std::string_view> server_message;
};
Object rate_limit(const RateLimitFields& fields);

struct TurnCompletedFields {
    std::string_view stop_reason;
    int exit_code = 0;
    std::uint64_t duration_ms = 0;
    std::uint64_t rounds = 0;
    std::uint64_t tool_calls = 0;
    std::uint64_t total_tokens = 0;
    std::uint64_t prompt_tokens = 0;
    std::uint64_t completion_tokens = 0;
    std::uint64_t cached_tokens = 0;
    std::optional<std::uint64_t> ttft_ms;
    std::optional<std::string_view> snapshot_error;
};
// `cache_hit_rate` is cached / prompt tokens, null with no prompt tokens.
Object turn_completed(const TurnCompletedFields& fields);

Object run_failed(int exit_code, std::string_view message);

// The object's line: compact, invalid UTF-8 replaced by U+FFFD, one line feed at the end.
std::string line(const Object& event);

}  // namespace quorvel::cli::jsonl

namespace quorvel::cli {

// Writes one event line to standard output under its lock and flushes it; the write's error.
Result<void> write_jsonl_event(const jsonl::Object& event);

}  // namespace quorvel::cli
