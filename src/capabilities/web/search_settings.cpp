// Choosing the search back end and its key.
#include "capabilities/web/search_settings.hpp"

#include "base/text.hpp"

namespace quorvel::capabilities::web {

// Works out the settings of the search tool from a provider name, the environment and an optional
// fallback key. The overloads without an environment pass in the process's own, so the choices are
// made in one place for both forms. Names other than the two accepted here select Exa.
bool is_duckduckgo_provider(std::string_view name) {
    const std::string lowered = quorvel::text::ascii_lower(quorvel::text::trim(name));
    return lowered == "duckduckgo" || lowered == "ddg";
}

WebSearchSettings web_search_settings(std::string_view provider) { return web_search_settings(provider, process_env()); }

WebSearchSettings web_search_settings(std::string_view provider, const EnvSnapshot& env) {
    // The Exa key is read even when DuckDuckGo is chosen; the two fields are set independently.
    return WebSearchSettings{web_search::exa_key_from_env(env), is_duckduckgo_provider(provider)};
}

WebSearchSettings web_search_settings_with_key(std::string_view provider, std::optional<std::string_view> key) {
    return web_search_settings_with_key(provider, key, process_env());
}

WebSearchSettings web_search_settings_with_key(std::string_view provider, std::optional<std::string_view> key,
                                               const EnvSnapshot& env) {
    WebSearchSettings settings = web_search_settings(provider, env);
    // The fallback is used only when the environment gave no key. With EXA_API_KEY set to blanks
    // and `key` "abc", the result holds "abc".
    if (!settings.exa_key && key && !quorvel::text::is_blank(*key)) settings.exa_key = config::Secret(std::string(*key));
    return settings;
}

namespace web_search {

std::optional<config::Secret> exa_key_from_env(const EnvSnapshot& env) {
    const std::optional<std::string_view> key = env.get("EXA_API_KEY");
    if (!key || quorvel::text::is_blank(*key)) return std::nullopt;
    return config::Secret(std::string(*key));
}

std::optional<config::Secret> exa_key_from_env() { return exa_key_from_env(process_env()); }

WebSearchSettings config_from_env() { return WebSearchSettings{exa_key_from_env(), false}; }

}  // namespace web_search

}  // namespace quorvel::capabilities::web
