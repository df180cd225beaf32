// The `tool-web` row: web_search and web_fetch in the toolbox, their prompt fragment and the
// row's self-description; nothing at all while the process is offline.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/env.hpp"
#include "config/secret.hpp"
#include "plexus/plugin.hpp"

namespace quorvel::harness::tool_web {

inline constexpr std::string_view kFragment =
    "`web_search` and `web_fetch` reach the public internet. Prefer them over guessing at an API you cannot read "
    "locally.";

// The search back end's name and whether it is the default one.
struct WebProviderChoice {
    std::string name;
    bool is_default = false;
};

// The configured `provider` when not blank (untrimmed), else QUORVEL_WEB_SEARCH_PROVIDER when set
// (even blank), else "exa" as the default.
WebProviderChoice choose_web_provider(const std::optional<std::string>& configured, const EnvSnapshot& env);

// The operations description naming the back end, or "the default".
std::string operations_text(const WebProviderChoice& choice);

// "tool-web" without a key; "tool-web-keyed" carrying the host's Exa key.
std::shared_ptr<plexus::Plugin> plugin(std::optional<config::Secret> exa_key = std::nullopt);

}  // namespace quorvel::harness::tool_web
