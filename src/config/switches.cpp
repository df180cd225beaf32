// On/off switches given in environment variables.
#include "config/switches.hpp"

#include "config/env_text.hpp"

namespace quorvel::config {

// Turns switch words into booleans; a missing text gives the caller's default in both readers, but
// they part ways on a word they do not recognise.
bool parse_flag(std::optional<std::string_view> text, bool default_value) {
    if (!text) return default_value;
    return switch_word(*text).value_or(default_value);
}

bool ai_session_naming(const EnvSnapshot& env, bool default_value) {
    auto raw = env_text(env, "QUORVEL_AI_SESSION_NAMING");
    if (!raw) return default_value;
    // An unrecognised word counts as on, so "no" gives true even when `default_value` is false.
    return switch_word(*raw).value_or(true);
}

bool ai_session_naming(bool default_value) {
    return ai_session_naming(process_env(), default_value);
}

}  // namespace quorvel::config
