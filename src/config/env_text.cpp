// Reading QUORVEL_ settings from an environment snapshot.
#include "config/env_text.hpp"

#include "base/utf8.hpp"

namespace quorvel::config {

// Supplies the text and on/off words behind the settings. A value that isn't valid UTF-8 gives the
// same nullopt as an unset variable, so one fallback in the caller covers both.
std::optional<std::string_view> env_text(const EnvSnapshot& env, std::string_view name) {
    auto value = env.get(name);
    if (!value || !utf8::is_valid(*value)) return std::nullopt;
    return value;
}

std::optional<bool> switch_word(std::string_view text) {
    std::string word = ascii_lower(trim_unicode(text));
    if (word == "0" || word == "false" || word == "off") return false;
    if (word == "1" || word == "true" || word == "on") return true;
    // The caller decides what an unknown word means; "yes" and "no" end here too.
    return std::nullopt;
}

}  // namespace quorvel::config
