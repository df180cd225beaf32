// Hiding the credentials of a configuration text before any of its lines is shown.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/toml/value.hpp"

namespace quorvel::config {

// Whether a key names a credential: `api_key` and `headers` (whose values are all secret).
bool secret_key(std::string_view key);

// The byte spans of every credential in a configuration text: the values of `api_key` keys and
// everything under a `headers` key or table (in any table form), and the user information of
// every URL (`scheme://user:password@host`). The text need not be valid TOML: a broken line is
// read as far as it goes, an unclosed string running to the end of its line.
std::vector<toml::Span> secret_spans(std::string_view text);

// The text with the bytes of those spans replaced by '*' (line breaks kept), so that offsets,
// lines and error spans into it stay as they were.
std::string mask_secrets(std::string_view text);

}  // namespace quorvel::config
