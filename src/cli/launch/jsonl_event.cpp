// Builds the headless run's JSON Lines events with their members in a fixed order.
#include "cli/launch/jsonl_event.hpp"

#include <nlohmann/json.hpp>

#include "cli/launch/headless_sink.hpp"

namespace quorvel::cli::jsonl {

namespace jsonl_event_detail {

// Builds one JSON object per event and turns it into one line of text. Each builder starts from an
// object that already holds its type, so that member comes first, then adds the rest in the order
// they are to appear. Optional values are written as null instead of being left out, which gives
// every event of a type the same members. The builders do no output themselves; the caller passes
// the object to line and writes the result to a sink.
Object typed(std::string_view type) {
    Object event = Object::object();
    event["type"] = type;
    return event;
}

// Keeps the key present when there is no value, so readers can tell null from a real zero or an
// empty string.
template <typename T>
Object or_null(const std::optional<T>& value) {
    return value ? Object(*value) : Object(nullptr);
}

}  // namespace jsonl_event_detail

namespace d = jsonl_event_detail;

Object run_started(std::string_view provider, std::string_view model) {
    Object event = d::typed("run.started");
    // Carried only by this opening event, so a reader learns the layout before anything else
    // arrives.
    event["schema_version"] = 1;
    event["provider"] = provider;
    event["model"] = model;
    return event;
}

Object message_delta(std::string_view text) {
    Object event = d::typed("message.delta");
    event["text"] = text;
    return event;
}

Object reasoning_delta(std::string_view text) {
    Object event = d::typed("reasoning.delta");
    event["text"] = text;
    return event;
}

Object tool_started(std::string_view id, std::string_view name, std::string_view arguments) {
    Object event = d::typed("tool.started");
    event["id"] = id;
    event["name"] = name;
    // Written as a JSON string holding the argument text, not as a nested object, so incomplete or
    // malformed arguments cannot spoil the event.
    event["arguments"] = arguments;
    return event;
}

Object tool_completed(std::string_view id, std::string_view content, bool is_error) {
    Object event = d::typed("tool.completed");
    event["id"] = id;
    event["content"] = content;
    event["is_error"] = is_error;
    return event;
}

Object usage(const UsageFields& fields) {
    Object event = d::typed("usage");
    event["round"] = fields.round;
    event["turn_id"] = fields.turn_id;
    // Stays null unless the caller fills it, as do the two elapsed times below.
    event["request_id"] = d::or_null(fields.request_id);
    event["prompt_tokens"] = fields.prompt_tokens;
    event["completion_tokens"] = fields.completion_tokens;
    event["cached_tokens"] = fields.cached_tokens;
    event["elapsed_ms"] = d::or_null(fields.elapsed_ms);
    event["reasoning_elapsed_ms"] = d::or_null(fields.reasoning_elapsed_ms);
    return event;
}

Object error(std::string_view message, std::optional<std::uint16_t> http_status, std::optional<std::string_view> code,
             std::optional<bool> retryable) {
    Object event = d::typed("error");
    event["message"] = message;
    event["http_status"] = d::or_null(http_status);
    event["code"] = d::or_null(code);
    event["retryable"] = d::or_null(retryable);
    return event;
}

Object retry(const RetryFields& fields) {
    Object event = d::typed("retry");
    event["kind"] = fields.kind;
    event["attempt"] = d::or_null(fields.attempt);
    event["max_attempts"] = d::or_null(fields.max_attempts);
    event["recovered"] = d::or_null(fields.recovered);
    event["backoff_secs"] = d::or_null(fields.backoff_secs);
    event["reason"] = d::or_null(fields.reason);
    return event;
}

Object warning(std::string_view message) {
    Object event = d::typed("warning");
    event["message"] = message;
    return event;
}

Object rate_limit(const RateLimitFields& fields) {
    Object event = d::typed("rate_limit");
    event["reset_at"] = fields.reset_at;
    event["reset_label"] = fields.reset_label;
    event["seconds_until_reset"] = d::or_null(fields.seconds_until_reset);
    event["auto_resuming"] = fields.auto_resuming;
    event["server_message"] = d::or_null(fields.server_message);
    return event;
}

Object turn_completed(const TurnCompletedFields& fields) {
    Object event = d::typed("turn.completed");
    event["stop_reason"] = fields.stop_reason;
    event["exit_code"] = fields.exit_code;
    event["duration_ms"] = fields.duration_ms;
    event["rounds"] = fields.rounds;
    event["tool_calls"] = fields.tool_calls;
    event["total_tokens"] = fields.total_tokens;
    event["prompt_tokens"] = fields.prompt_tokens;
    event["completion_tokens"] = fields.completion_tokens;
    event["cached_tokens"] = fields.cached_tokens;
    // With no prompt tokens there is no rate to give, and null avoids dividing by zero.
    if (fields.prompt_tokens == 0) {
        event["cache_hit_rate"] = nullptr;
    } else {
        // Both sides become double first, as whole-number division would give 0 for nearly every
        // turn: 800 cached of 1000 prompt tokens gives 0.8.
        event["cache_hit_rate"] =
            static_cast<double>(fields.cached_tokens) / static_cast<double>(fields.prompt_tokens);
    }
    event["ttft_ms"] = d::or_null(fields.ttft_ms);
    event["snapshot_error"] = d::or_null(fields.snapshot_error);
    return event;
}

// Marks a run that ended without a completed turn, so a reader should accept either this or the
// completed event as the last one.
Object run_failed(int exit_code, std::string_view message) {
    Object event = d::typed("run.failed");
    event["exit_code"] = exit_code;
    event["message"] = message;
    return event;
}

// Yields exactly one physical line per event: the dump has no indentation, and line feeds inside
// strings are escaped, so the only raw one is the terminator.
std::string line(const Object& event) {
    // Invalid UTF-8, which tool output may contain, is replaced with U+FFFD; the library's default
    // would throw. Other non-ASCII text is written as it is.
    std::string text = event.dump(-1, ' ', /*ensure_ascii=*/false, nlohmann::ordered_json::error_handler_t::replace);
    text.push_back('\n');
    return text;
}

}  // namespace quorvel::cli::jsonl

namespace quorvel::cli {

// Goes straight to the process's standard output, whatever sink a run was given.
Result<void> write_jsonl_event(const jsonl::Object& event) { return standard_sink().out(jsonl::line(event)); }

}  // namespace quorvel::cli
