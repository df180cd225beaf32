// Builds a ProxyConfig in one call, for the proxy tests.
#pragma once

#include <optional>
#include <string>

#include "config/network.hpp"

namespace quorvel::config::testing {

inline ProxyConfig proxy(ProxyMode mode, std::optional<std::string> http = {}, std::optional<std::string> https = {},
                         std::optional<std::string> all = {}, std::optional<std::string> no_proxy = {}) {
    ProxyConfig c;
    c.mode = mode;
    c.http = std::move(http);
    c.https = std::move(https);
    c.all = std::move(all);
    c.no_proxy = std::move(no_proxy);
    return c;
}

}  // namespace quorvel::config::testing
