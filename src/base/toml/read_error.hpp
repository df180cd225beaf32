// The error of a TOML read: message, span, key path and the text read, with its display form.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/result.hpp"
#include "base/toml/value.hpp"

namespace quorvel::toml {

struct ReadError {
    std::string message;
    std::optional<Span> span;        // the value or key at fault, when known
    std::vector<std::string> keys;   // from the root table, outermost first
    std::string source;              // the whole text read

    // 1-based line and column (in characters) where the span starts; 0 when there is no span or
    // no source text for it to point into.
    std::size_t line() const;
    std::size_t column() const;
    // The heading with the line and carets under the span, then the message; without a position,
    // the message followed by the dotted key path.
    std::string display() const;
    // Puts a key in front of the path, and the value's span when there is none yet.
    ReadError& within(std::string key, std::optional<Span> value_span);
    Error to_error() const { return Error(ErrorKind::invalid_data, display()); }
};

// A key or text from the document as a message quotes it: anything that could steer a terminal
// (line breaks too) escaped, and cut after `max_chars` characters so that a huge key cannot make a
// huge message.
std::string text_in_message(std::string_view text, std::size_t max_chars = 100);

// Either a value or a ReadError.
template <typename T>
using ReadResult = Result<T, ReadError>;

}  // namespace quorvel::toml
