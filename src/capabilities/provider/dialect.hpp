// The seam of a wire dialect: the parser of its response body, line by line.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "kernel/provider/stream_event.hpp"

namespace quorvel::capabilities::provider {

using Events = std::vector<kernel::provider::StreamEvent>;

// The state of one response of one dialect. The wire stream frames the body into lines, keeps
// the stream contract and the watchdog, and reconnects; a parser only turns lines into events.
class DialectParser {
public:
    virtual ~DialectParser() = default;
    // One line without its line break.
    virtual void feed_line(std::string_view line, Events& out) = 0;
    // The body ended (its last unterminated line was already fed): the terminal events.
    virtual void end_of_body(Events& out) = 0;
    // The stream failed for a reason of its own (a line over the cap): the events of the failure.
    virtual void fail(std::string code, std::string message, Events& out) = 0;
    // The parser has produced its terminal event; nothing more is fed.
    virtual bool finished() const = 0;
    // The service said the response is complete, so a connection dropped now ends it normally.
    virtual bool finish_seen() const = 0;
};

// The failure of a body line longer than LineFramer::kMaxLineBytes.
inline constexpr std::string_view kLineTooLongCode = "stream_line_too_long";
inline constexpr std::string_view kLineTooLongMessage =
    "model response stream sent a line longer than 16 MiB; the response was abandoned";

}  // namespace quorvel::capabilities::provider
