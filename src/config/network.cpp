// Words of the proxy modes.
#include "config/network.hpp"

namespace quorvel::config {

// Converts between ProxyMode and its config word by array position, so kProxyModeWords must stay
// in enum order; an unknown word gives nullopt.
std::string_view proxy_mode_word(ProxyMode mode) {
    return kProxyModeWords[static_cast<std::size_t>(mode)];
}

std::optional<ProxyMode> proxy_mode_from_word(std::string_view word) {
    for (std::size_t i = 0; i < kProxyModeWords.size(); ++i) {
        if (kProxyModeWords[i] == word) return static_cast<ProxyMode>(i);
    }
    return std::nullopt;
}

}  // namespace quorvel::config
