// Endpoint, brand and feature settings taken from QUORVEL_ environment variables.
#include "config/env_settings.hpp"

#include "config/env_text.hpp"

namespace quorvel::config {

// Derives endpoint, brand, host and feature settings from environment variables, with built-in
// values as the fallback. The env_ functions compute their result at each call, while the
// accessors further down run them once on the process environment and keep the result for the life
// of the process. The prefix and name lists start from the cached prefix, so the three agree. In a
// URL setting, "host//" becomes "host", and a value of slashes alone ends up empty and gives the
// default.
std::string env_url_setting(const EnvSnapshot& env, std::string_view name, std::string_view default_url) {
    if (auto raw = env_text(env, name)) {
        std::string_view v = trim_unicode(*raw);
        while (!v.empty() && v.back() == '/') v.remove_suffix(1);
        if (!v.empty()) return std::string(v);
    }
    return std::string(default_url);
}

std::vector<std::string> env_list_setting(const EnvSnapshot& env, std::string_view name,
                                          std::span<const std::string_view> defaults) {
    auto raw = env_text(env, name);
    // Only an unset or unreadable variable gives the defaults. A value of "," is set but holds no
    // items, so it yields an empty list and clears the built-in one.
    if (!raw) return {defaults.begin(), defaults.end()};
    std::vector<std::string> items;
    std::string_view rest = *raw;
    while (true) {
        auto comma = rest.find(',');
        // Without a further comma, substr takes all that is left and the loop ends after this
        // item. For "a, ,b" the pieces are "a", a blank that is dropped, and "b".
        std::string_view item = trim_unicode(rest.substr(0, comma));
        if (!item.empty()) items.emplace_back(item);
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return items;
}

std::vector<std::string> env_host_list(const EnvSnapshot& env, std::span<const std::string_view> defaults) {
    std::vector<std::string> hosts;
    // The variable name is fixed, whichever defaults are passed: trusted_hosts and tls12_hosts
    // share one override and can differ only while it is unset.
    for (const auto& entry : env_list_setting(env, "QUORVEL_TRUSTED_HOSTS", defaults)) {
        // Outer dots are removed because host_matches supplies the separating dot itself:
        // ".Site.Test." is stored as "site.test". An entry made of dots alone becomes empty and is
        // dropped.
        std::string_view h = entry;
        while (!h.empty() && h.front() == '.') h.remove_prefix(1);
        while (!h.empty() && h.back() == '.') h.remove_suffix(1);
        if (!h.empty()) hosts.push_back(ascii_lower(h));
    }
    return hosts;
}

bool env_relay_enabled(const EnvSnapshot& env) {
    auto raw = env_text(env, "QUORVEL_ENABLE_RELAY");
    // The relay is on by default, and an unknown word such as "disabled" leaves it on too.
    if (!raw) return true;
    std::string word = ascii_lower(trim_unicode(*raw));
    return !(word == "0" || word == "false" || word == "no" || word == "off");
}

std::string env_brevix_provider_prefix(const EnvSnapshot& env) {
    if (auto raw = env_text(env, "QUORVEL_BREVIX_PROVIDER_PREFIX")) {
        std::string_view v = trim_unicode(*raw);
        // One character outside the set rejects the whole value; it isn't cut out. " team-1 " is
        // trimmed and accepted, while "team 1" gives the default prefix.
        bool ok = !v.empty();
        for (char c : v) {
            bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                           c == '-' || c == '_';
            if (!allowed) ok = false;
        }
        if (ok) return std::string(v);
    }
    return std::string(kDefaultBrevixProviderPrefix);
}

// A custom prefix comes first and the default stays as a second entry, so names built on the
// default are still recognised. When both are the same, it is listed once.
std::vector<std::string> provider_prefixes_for(std::string_view prefix) {
    if (prefix == kDefaultBrevixProviderPrefix) return {std::string(prefix)};
    return {std::string(prefix), std::string(kDefaultBrevixProviderPrefix)};
}

// The order matters: brevix_account_name picks from this list by index, 0 for the plain prefix, 1
// for "-anthropic" and 2 for "-ollama".
std::vector<std::string> provider_names_for(std::string_view prefix) {
    std::string p(prefix);
    return {p, p + "-anthropic", p + "-ollama"};
}

namespace {

std::optional<std::string> name_override(const EnvSnapshot& env, std::string_view name) {
    auto raw = env_text(env, name);
    if (!raw || trim_unicode(*raw).empty()) return std::nullopt;
    // env_text gives only a view of the value, so the text is copied before it is returned.
    return std::string(*raw);
}

}  // namespace

std::optional<std::string> brand_name_override(const EnvSnapshot& env) {
    return name_override(env, "QUORVEL_BRAND_NAME");
}

std::optional<std::string> oauth_provider_name_override(const EnvSnapshot& env) {
    return name_override(env, "QUORVEL_OAUTH_PROVIDER_NAME");
}

bool host_matches(std::string_view host, std::span<const std::string> entries) {
    std::string h = ascii_lower(host);
    for (const auto& entry : entries) {
        std::string e = ascii_lower(entry);
        // Without this skip an empty entry would match an empty host, and also a host ending in a
        // dot through the suffix test below.
        if (e.empty()) continue;
        if (h == e) return true;
        // The strict size test keeps the index of the preceding character from wrapping below
        // zero. For "api.site.test" (13) and "site.test" (9) the comparison starts at 4 and the
        // dot is found at 3; "mysite.test" has the same ending but a "y" before it, so it doesn't
        // match.
        if (h.size() > e.size() && h.compare(h.size() - e.size(), e.size(), e) == 0 &&
            h[h.size() - e.size() - 1] == '.') {
            return true;
        }
    }
    return false;
}

// Function-local statics give the once-initialisation: concurrent first callers wait.
const std::string& platform_server_url() {
    static const std::string v = env_url_setting(process_env(), "QUORVEL_PLATFORM_SERVER", build::kPlatformServerUrl);
    return v;
}
const std::string& brevix_api_base() {
    static const std::string v = env_url_setting(process_env(), "QUORVEL_BREVIX_API_BASE", build::kBrevixApiBase);
    return v;
}
const std::string& brevix_llm_base_url() {
    static const std::string v =
        env_url_setting(process_env(), "QUORVEL_BREVIX_LLM_BASE_URL", build::kModelGatewayBaseUrl);
    return v;
}
const std::string& update_manifest_url() {
    static const std::string v =
        env_url_setting(process_env(), "QUORVEL_UPDATE_MANIFEST_URL", build::kUpdateManifestUrl);
    return v;
}
const std::string& update_download_base() {
    static const std::string v =
        env_url_setting(process_env(), "QUORVEL_UPDATE_DOWNLOAD_BASE", build::kUpdateDownloadBase);
    return v;
}
const std::string& desktop_download_url() {
    static const std::string v =
        env_url_setting(process_env(), "QUORVEL_DESKTOP_DOWNLOAD_URL", build::kDesktopDownloadUrl);
    return v;
}
const std::string& app_relay_url() {
    static const std::string v = env_url_setting(process_env(), "QUORVEL_APP_RELAY", build::kAppRelayUrl);
    return v;
}
bool relay_enabled() {
    static const bool v = env_relay_enabled(process_env());
    return v;
}
const std::string& brevix_provider_prefix() {
    static const std::string v = env_brevix_provider_prefix(process_env());
    return v;
}
const std::vector<std::string>& brevix_provider_prefixes() {
    static const std::vector<std::string> v = provider_prefixes_for(brevix_provider_prefix());
    return v;
}
const std::vector<std::string>& brevix_provider_names() {
    static const std::vector<std::string> v = provider_names_for(brevix_provider_prefix());
    return v;
}
const std::vector<std::string>& trusted_hosts() {
    static const std::vector<std::string> v = env_host_list(process_env(), build::kTrustedHosts);
    return v;
}
const std::vector<std::string>& plugin_auto_install_sources() {
    static const std::vector<std::string> v =
        env_list_setting(process_env(), "QUORVEL_PLUGIN_AUTO_INSTALL", build::kPluginAutoInstallSources);
    return v;
}
const std::vector<std::string>& plugin_marketplaces() {
    static const std::vector<std::string> v =
        env_list_setting(process_env(), "QUORVEL_PLUGIN_MARKETPLACES", build::kPluginMarketplaces);
    return v;
}

namespace system_proxy {
const std::vector<std::string>& tls12_hosts() {
    static const std::vector<std::string> v = env_host_list(process_env(), build::kTls12Hosts);
    return v;
}

std::vector<std::string> tls12_hosts(const EnvSnapshot& env) {
    // The test is on the address, not the contents: the process snapshot gets a copy of the cached
    // list, while another snapshot with equal contents is evaluated anew.
    if (&env == &process_env()) return tls12_hosts();
    return env_host_list(env, build::kTls12Hosts);
}
}  // namespace system_proxy

}  // namespace quorvel::config
