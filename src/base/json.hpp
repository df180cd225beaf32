// Strict JSON reading (key order kept, duplicate keys and deep nesting refused) and compact writing.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/result.hpp"

namespace quorvel::json {

inline constexpr std::size_t kMaxDepth = 128;

// Where and why a parse failed. Line is one-based; column counts the bytes read on that line
// (the column of the byte where reading stopped, zero right after a line feed).
struct ParseFailure {
    std::size_t line = 0;
    std::size_t column = 0;
    std::string reason;
};

// Callers that use the returned value include <nlohmann/json.hpp> themselves.
// Parses exactly one JSON value (white space around it allowed). Failures read
// "invalid JSON at line L, column C: <reason>", e.g. reason `duplicate key "a"`; when `failure`
// is given it receives the parts, for callers that phrase their own message.
Result<nlohmann::ordered_json> parse(std::string_view text, ParseFailure* failure = nullptr);

// Compact one-line text. Strings that are not valid UTF-8 get U+FFFD and non-finite numbers
// become null, so the output always parses.
std::string dump_compact(const nlohmann::ordered_json& value);

// Two-space pretty text ("key": value, one member per line, empty lists as []), no final line
// feed; invalid UTF-8 and non-finite numbers as in dump_compact.
std::string dump_pretty(const nlohmann::ordered_json& value);

// A JSON number for a 32-bit float that prints in the float's shortest form (0.1f writes "0.1");
// null when not finite.
nlohmann::ordered_json float32(float value);

}  // namespace quorvel::json
