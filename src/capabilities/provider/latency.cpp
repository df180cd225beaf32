// Request timing records written to the latency log target.
#include "capabilities/provider/latency.hpp"

#include <unistd.h>

#include <atomic>

#include "capabilities/provider/classify.hpp"
#include "capabilities/provider/detail/log.hpp"
#include "capabilities/provider/detail/text_util.hpp"

namespace quorvel::capabilities::provider::latency {

using namespace std::chrono;
using detail::LogLevel;
namespace ev = kernel::provider::event;

namespace {

// Turns the life of one provider request into log records tied together by a request id.
// RequestTiming notes its start on the given clock, observe reads stream events as they pass and
// keeps counts, flags and the latest outcome, and finish writes the closing record with those
// totals. Every record goes through write, which adds the span fields. The outcome must be set
// before finish runs, because the end record is written once and the destructor writes it if no
// caller did.
std::atomic<std::uint64_t> g_request_counter{0};

std::vector<std::pair<std::string, std::string>> span_fields(std::uint64_t request_id) {
    return {{"span", "provider_request"}, {"span.request_id", std::to_string(request_id)},
            {"span.process_id", std::to_string(::getpid())}};
}

void write(LogLevel level, std::uint64_t request_id, std::string message,
           std::vector<std::pair<std::string, std::string>> fields) {
    // The span fields carry the id into every record, which is what links those whose own fields
    // have no request_id, such as the error metadata.
    auto all = span_fields(request_id);
    all.insert(all.end(), fields.begin(), fields.end());
    detail::log_record({level, std::string(detail::kTargetLatency), std::move(message), std::move(all)});
}

std::string opt_text(const std::optional<std::string>& v) { return v ? *v : "none"; }

}  // namespace

// fetch_add returns the value before the addition, so the first caller gets 0 + 1 = 1, and
// concurrent callers get distinct ids.
std::uint64_t next_request_id() { return g_request_counter.fetch_add(1) + 1; }

// Compares the whole code and returns a view of a string literal, so the result stays valid after
// the error is gone.
std::string_view error_class(const ProviderError& error) {
    for (std::string_view c : {"open_timeout", "stream_idle_timeout", "stream_transport_interrupted", "upstream_error_body",
                               "not_an_event_stream"})
        if (error.code == c) return c;
    return "unclassified";
}

RequestTiming::RequestTiming(std::uint64_t request_id, const Clock& clock)
    : clock_(&clock), started_at_(clock.mono_now()), request_id_(request_id) {}

RequestTiming RequestTiming::start(std::uint64_t request_id, const Clock& clock) { return RequestTiming(request_id, clock); }

RequestTiming::RequestTiming(RequestTiming&& o) noexcept
    : clock_(o.clock_),
      upstream_response_id_(std::move(o.upstream_response_id_)),
      started_at_(o.started_at_),
      outcome_(std::move(o.outcome_)),
      request_id_(o.request_id_),
      reasoning_chars_(o.reasoning_chars_),
      text_chars_(o.text_chars_),
      malformed_events_(o.malformed_events_),
      first_reasoning_seen_(o.first_reasoning_seen_),
      first_text_seen_(o.first_text_seen_),
      first_malformed_seen_(o.first_malformed_seen_),
      finished_(o.finished_) {
    // The source's destructor still runs after the move; marking it finished keeps it from writing
    // a second end record for the same request.
    o.finished_ = true;
}

RequestTiming::~RequestTiming() { finish(); }

std::uint64_t RequestTiming::elapsed_ms() const {
    return static_cast<std::uint64_t>(duration_cast<milliseconds>(clock_->mono_now() - started_at_).count());
}

void RequestTiming::mark(std::string_view phase) {
    // Phases outside these three, "done" and "stream_error" among them, are written at debug
    // level.
    const bool info = phase == "response_headers" || phase == "first_reasoning" || phase == "first_text";
    write(info ? LogLevel::info : LogLevel::debug, request_id_, "provider request timing",
          {{"request_id", std::to_string(request_id_)}, {"phase", std::string(phase)},
           {"elapsed_ms", std::to_string(elapsed_ms())}});
}

void RequestTiming::record_error(const ProviderError& e) {
    // The code and message texts are left out of the record: the code appears as its class and a
    // yes/no flag, and had_content tells whether text or reasoning had arrived before the error.
    write(LogLevel::warn, request_id_, "provider request error metadata",
          {{"error_class", std::string(error_class(e))},
           {"http_status", e.http_status ? std::to_string(*e.http_status) : "none"},
           {"retryable", e.retryable ? "true" : "false"},
           {"retry_after_secs", e.retry_after_ms ? std::to_string(*e.retry_after_ms / 1000) : "none"},
           {"has_error_code", e.code.empty() ? "false" : "true"},
           {"had_content", first_text_seen_ || first_reasoning_seen_ ? "true" : "false"},
           {"upstream_response_id", opt_text(upstream_response_id_)}});
}

void RequestTiming::record_open_error(const ProviderError& e) {
    // Sets the outcome without ending the record; finish, or the destructor, later reports it.
    outcome_ = "open_error";
    record_error(e);
}

void RequestTiming::observe(const StreamEvent& event) {
    if (auto* t = std::get_if<ev::Text>(&event)) {
        // An empty piece must not count as the first one, or the first_text time would mark a
        // moment with no output.
        if (t->text.empty()) return;
        if (!first_text_seen_) {
            first_text_seen_ = true;
            mark("first_text");
        }
        text_chars_ += detail::utf8_chars(t->text);
    } else if (auto* r = std::get_if<ev::Reasoning>(&event)) {
        if (r->text.empty()) return;
        if (!first_reasoning_seen_) {
            first_reasoning_seen_ = true;
            mark("first_reasoning");
        }
        reasoning_chars_ += detail::utf8_chars(r->text);
    } else if (auto* id = std::get_if<ev::ResponseId>(&event)) {
        // An id that fails the check also clears an earlier valid one, so later records show
        // "none".
        upstream_response_id_ = retry::is_valid_request_id(id->id) ? std::optional<std::string>(id->id) : std::nullopt;
    } else if (auto* err = std::get_if<ev::Error>(&event)) {
        record_error(err->error);
        outcome_ = "stream_error";
        mark("stream_error");
    } else if (std::holds_alternative<ev::Malformed>(event)) {
        // The phase is logged once but each event is counted: three malformed events give one mark
        // and malformed_events = 3.
        if (!first_malformed_seen_) {
            first_malformed_seen_ = true;
            mark("malformed_event");
        }
        ++malformed_events_;
    } else if (std::holds_alternative<ev::Done>(event)) {
        outcome_ = "done";
        mark("done");
    }
}

void RequestTiming::finish() {
    if (finished_) return;
    // Set before the write, so that a later call or the destructor finds the record closed.
    finished_ = true;
    write(LogLevel::info, request_id_, "provider request timing",
          {{"request_id", std::to_string(request_id_)}, {"phase", "request_end"},
           {"elapsed_ms", std::to_string(elapsed_ms())}, {"outcome", outcome_},
           {"reasoning_chars", std::to_string(reasoning_chars_)}, {"text_chars", std::to_string(text_chars_)},
           {"malformed_events", std::to_string(malformed_events_)},
           {"upstream_response_id", opt_text(upstream_response_id_)}});
}

void log_stream_diagnostic(std::uint64_t request_id, std::string_view error_origin) {
    write(LogLevel::warn, request_id, "provider stream diagnostic", {{"error_origin", std::string(error_origin)}});
}

void log_stream_terminal(std::uint64_t request_id, bool truncated) {
    write(LogLevel::info, request_id, "provider stream terminal", {{"truncated", truncated ? "true" : "false"}});
}

}  // namespace quorvel::capabilities::provider::latency
