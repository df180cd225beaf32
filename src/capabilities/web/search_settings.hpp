// What a web_search tool object is fixed to when it is built: the back end, the Exa key, and the
// client's endpoints and limits.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/env.hpp"
#include "config/secret.hpp"

namespace quorvel::capabilities::web {

struct WebSearchSettings {
    std::optional<config::Secret> exa_key;  // never blank when present
    bool duckduckgo = false;                // false: Exa
};

// Where the requests go: origins only; the paths are fixed ("/mcp", "/html/").
struct WebSearchEndpoints {
    std::string exa = "https://mcp.exa.ai";
    std::string duckduckgo = "https://html.duckduckgo.com";
};

// The client's settings. `env` stands in for the process environment (network settings, extra
// certificate roots) when set; tests point the endpoints at their own server.
struct SearchClientSettings {
    WebSearchEndpoints endpoints;
    const EnvSnapshot* env = nullptr;
    std::chrono::milliseconds timeout{25'000};
};

// "duckduckgo" or "ddg", trimmed and in any letter case.
bool is_duckduckgo_provider(std::string_view name);

// With the process environment, or `env` where given.
WebSearchSettings web_search_settings(std::string_view provider);
WebSearchSettings web_search_settings(std::string_view provider, const EnvSnapshot& env);
// The environment's key wins over `key`; a blank key counts as none.
WebSearchSettings web_search_settings_with_key(std::string_view provider, std::optional<std::string_view> key);
WebSearchSettings web_search_settings_with_key(std::string_view provider, std::optional<std::string_view> key,
                                               const EnvSnapshot& env);

namespace web_search {

// EXA_API_KEY when set and not blank; the value is kept as it is.
std::optional<config::Secret> exa_key_from_env(const EnvSnapshot& env);
std::optional<config::Secret> exa_key_from_env();
// Exa, with the environment's key.
WebSearchSettings config_from_env();

}  // namespace web_search

}  // namespace quorvel::capabilities::web
