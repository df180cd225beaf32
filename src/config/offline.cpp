// The offline decision from the configuration and the environment.
#include "config/offline.hpp"

#include <string>

namespace quorvel::config {

// Starts from the configured mode and lets a recognised word in QUORVEL_OFFLINE replace it; an
// unset, blank or unknown value falls through to the configured mode.
OfflineMode decide_offline_mode(const Config* config, const EnvSnapshot& env) {
    OfflineMode mode = config ? config->offline_mode : OfflineMode::off;
    auto raw = env.get("QUORVEL_OFFLINE");
    if (!raw) return mode;
    std::string_view v = *raw;
    constexpr std::string_view spaces = " \t\r\n\f\v";
    auto first = v.find_first_not_of(spaces);
    if (first == std::string_view::npos) return mode;
    // For "  ON " the first non-space is at 2 and the last at 3, so the length is 3 - 2 + 1 = 2,
    // which leaves "ON".
    v = v.substr(first, v.find_last_not_of(spaces) - first + 1);
    std::string word(v);
    for (char& c : word) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (word == "1" || word == "true" || word == "on") return OfflineMode::on;
    if (word == "0" || word == "false" || word == "off") return OfflineMode::off;
    if (word == "auto") return OfflineMode::auto_;
    return mode;
}

}  // namespace quorvel::config
