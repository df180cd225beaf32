// The [network] section: proxy policy and the upstream attempt budget.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::config {

enum class ProxyMode { follow_system, default_proxy, no_proxy };

// Accepted words of `mode`, in declaration order.
inline constexpr std::array<std::string_view, 3> kProxyModeWords{"follow_system", "default_proxy",
                                                                 "no_proxy"};

std::string_view proxy_mode_word(ProxyMode mode);
std::optional<ProxyMode> proxy_mode_from_word(std::string_view word);

// [network.proxy]. The four values are kept exactly as written; they only matter in
// default_proxy mode.
struct ProxyConfig {
    ProxyMode mode = ProxyMode::follow_system;
    std::optional<std::string> http;
    std::optional<std::string> https;
    std::optional<std::string> all;
    std::optional<std::string> no_proxy;

    bool operator==(const ProxyConfig&) const = default;
};

struct NetworkConfig {
    ProxyConfig proxy;
    std::optional<std::uint32_t> upstream_retry_max_attempts;

    bool operator==(const NetworkConfig&) const = default;
};

}  // namespace quorvel::config
