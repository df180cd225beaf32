// Removing known secret values from texts before they are shown or logged.
#pragma once

#include <set>
#include <string>
#include <string_view>

namespace quorvel::config {

using SecretSet = std::set<std::string>;

inline constexpr std::string_view kRedacted = "<redacted>";

// Every occurrence of a non-empty secret becomes "<redacted>", longest secrets first. A text
// that is wholly JSON is redacted inside its string values (keys kept) and comes back compact.
std::string redact_secrets(const SecretSet& secrets, std::string_view text);

}  // namespace quorvel::config
