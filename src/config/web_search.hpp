// The [web_search] section: the web search tool's back end and its key.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "config/secret.hpp"

namespace quorvel::config {

inline constexpr std::string_view kDefaultWebSearchProvider = "exa";
inline std::string default_web_search_provider() { return std::string(kDefaultWebSearchProvider); }

// `provider` is kept as written; the tool decides what an unknown name means.
struct WebSearchConfig {
    std::string provider{kDefaultWebSearchProvider};
    std::optional<Secret> api_key;

    bool operator==(const WebSearchConfig&) const = default;
};

}  // namespace quorvel::config
