// Reading QUORVEL_ settings from an environment snapshot: Unicode-only values, trimming, switches.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/env.hpp"
#include "base/text.hpp"

namespace quorvel::config {

// The variable's value when it is set and valid UTF-8; anything else counts as unset.
std::optional<std::string_view> env_text(const EnvSnapshot& env, std::string_view name);

// The shared text helpers (base/text.hpp) under the names this component uses.
inline std::string_view trim_unicode(std::string_view text) { return text::trim(text); }
using text::ascii_iequals;
using text::ascii_lower;

// A switch word: trimmed and ASCII lower-cased, "0"/"false"/"off" give false,
// "1"/"true"/"on" give true, anything else gives nullopt.
std::optional<bool> switch_word(std::string_view text);

}  // namespace quorvel::config
