// Per-request timing records: phases, error metadata and the end record, all under one request id.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "kernel/provider/stream_event.hpp"

namespace quorvel::capabilities::provider::latency {

using StreamEvent = kernel::provider::StreamEvent;
using ProviderError = kernel::provider::ProviderError;

// The next request id of the process (1, 2, ...).
std::uint64_t next_request_id();

// "open_timeout", "stream_idle_timeout", "stream_transport_interrupted", "upstream_error_body",
// "not_an_event_stream", else "unclassified".
std::string_view error_class(const ProviderError& error);

class RequestTiming {
public:
    // Opens the record; the caller then marks "request_start".
    static RequestTiming start(std::uint64_t request_id, const Clock& clock = system_clock());
    RequestTiming(RequestTiming&& other) noexcept;
    RequestTiming& operator=(RequestTiming&&) = delete;
    RequestTiming(const RequestTiming&) = delete;
    // A record dropped before its end finishes with the outcome it has.
    ~RequestTiming();

    void mark(std::string_view phase);
    void record_error(const ProviderError& error);
    void record_open_error(const ProviderError& error);
    void observe(const StreamEvent& event);
    void finish();

    std::string_view outcome() const { return outcome_; }
    std::uint64_t request_id() const { return request_id_; }

private:
    RequestTiming(std::uint64_t request_id, const Clock& clock);
    std::uint64_t elapsed_ms() const;
    void log(int level, std::string message, std::vector<std::pair<std::string, std::string>> fields) const;

    const Clock* clock_;
    std::optional<std::string> upstream_response_id_;
    Clock::MonoTime started_at_;
    std::string outcome_ = "dropped_before_terminal";
    std::uint64_t request_id_ = 0;
    std::uint64_t reasoning_chars_ = 0;
    std::uint64_t text_chars_ = 0;
    std::uint64_t malformed_events_ = 0;
    bool first_reasoning_seen_ = false;
    bool first_text_seen_ = false;
    bool first_malformed_seen_ = false;
    bool finished_ = false;
};

// The two stream records the parsers write beside the timing.
void log_stream_diagnostic(std::uint64_t request_id, std::string_view error_origin);
void log_stream_terminal(std::uint64_t request_id, bool truncated);

}  // namespace quorvel::capabilities::provider::latency
