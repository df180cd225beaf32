// On/off switches given in environment variables, read alike everywhere.
#pragma once

#include <optional>
#include <string_view>

#include "base/env.hpp"

namespace quorvel::config {

// No text: `default_value`. Otherwise "0"/"false"/"off" give false, "1"/"true"/"on" give true
// (trimmed, ASCII case ignored), and anything else, "yes" and "no" included, the default.
bool parse_flag(std::optional<std::string_view> text, bool default_value);

// QUORVEL_AI_SESSION_NAMING: unset gives `default_value`; set, only the three off words give false.
bool ai_session_naming(const EnvSnapshot& env, bool default_value);
bool ai_session_naming(bool default_value);

}  // namespace quorvel::config
