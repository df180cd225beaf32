// Validation of custom HTTP header names and values.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace quorvel::config {

inline constexpr std::string_view kInvalidHeaderName = "Invalid HTTP header name";
inline constexpr std::string_view kReservedHeaderName =
    "Transport and proxy headers cannot be overridden";
inline constexpr std::string_view kInvalidHeaderValue = "Invalid HTTP header value";
inline constexpr std::string_view kDuplicateHeaderName = "Duplicate HTTP header name";

struct HeaderNameCheck {
    std::optional<std::string> lowered;  // set when the name is acceptable
    std::string_view error;              // one of the messages above otherwise
};

// Returns the name lower-cased, or kInvalidHeaderName / kReservedHeaderName.
HeaderNameCheck validate_header_name(std::string_view name);

// Returns the failure message, or nothing when the value is acceptable.
std::optional<std::string_view> validate_header_value(std::string_view value);

}  // namespace quorvel::config
