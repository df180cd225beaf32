// The proxy settings in force for this process.
#include "config/network_settings.hpp"


#include "base/guarded.hpp"
#include "config/load.hpp"
#include "base/toml/document.hpp"
#include "config/env_text.hpp"
#include "config/home.hpp"
#include "config/read.hpp"

namespace quorvel::config {
namespace {

// Keeps one lock-guarded NetworkSettings for the process, starting from process_env().
// load_network_settings parses the config text into a ProxyConfig, settings_for turns that policy,
// the pinned values and the system reading into a complete set, and set_network_settings swaps it
// in whole. Readers take copies, through current_network_settings or child_environment, so a copy
// taken earlier does not see a later change.
std::optional<std::string> get(const EnvSnapshot& env, std::string_view name) {
    if (auto v = env.get(name)) return std::string(*v);
    return std::nullopt;
}

// Built on first use as a function-local static, so the environment is read once, when a caller
// first needs the cell, and initialisation is thread-safe.
Guarded<NetworkSettings>& settings_cell() {
    static Guarded<NetworkSettings> cell("network settings poisoned", NetworkSettings::from_env(process_env()));
    return cell;
}

// Both spellings get the same value, so a program that reads either one sees the same proxy. A
// missing or blank value clears both; otherwise the text is stored untrimmed.
void write_pair(std::optional<std::string>& upper, std::optional<std::string>& lower,
                const std::optional<std::string>& value) {
    if (value && !trim_unicode(*value).empty()) {
        upper = value;
        lower = value;
    } else {
        upper.reset();
        lower.reset();
    }
}

}  // namespace

NetworkSettings NetworkSettings::from_env(const EnvSnapshot& env) {
    NetworkSettings s;
    s.mode = get(env, "QUORVEL_PROXY_MODE");
    s.http_upper = get(env, "HTTP_PROXY");
    s.http_lower = get(env, "http_proxy");
    s.https_upper = get(env, "HTTPS_PROXY");
    s.https_lower = get(env, "https_proxy");
    s.all_upper = get(env, "ALL_PROXY");
    s.all_lower = get(env, "all_proxy");
    s.no_proxy_upper = get(env, "NO_PROXY");
    s.no_proxy_lower = get(env, "no_proxy");
    return s;
}

// ASCII case in the scheme is ignored: "HTTPS" tries https_lower, https_upper, all_lower, then
// all_upper. Blank values are skipped, so a blank https_proxy with ALL_PROXY=p gives p. Schemes
// other than http and https go straight to the ALL_PROXY pair.
std::optional<std::string> NetworkSettings::proxy_for_scheme(std::string_view scheme) const {
    auto usable = [](const std::optional<std::string>& v) { return v && !trim_unicode(*v).empty(); };
    std::string lower = ascii_lower(scheme);
    if (lower == "https") {
        if (usable(https_lower)) return https_lower;
        if (usable(https_upper)) return https_upper;
    } else if (lower == "http") {
        // HTTP_PROXY in capitals is not consulted for http, as in libcurl. An applied policy still
        // reaches this line, because write_pair fills both spellings.
        if (usable(http_lower)) return http_lower;
    }
    if (usable(all_lower)) return all_lower;
    if (usable(all_upper)) return all_upper;
    return std::nullopt;
}

// Presence decides here, not content: a blank no_proxy still hides NO_PROXY.
std::optional<std::string> NetworkSettings::no_proxy() const { return no_proxy_lower ? no_proxy_lower : no_proxy_upper; }

EnvSnapshot::Overrides NetworkSettings::env_overrides() const {
    return {{"QUORVEL_PROXY_MODE", mode}, {"HTTP_PROXY", http_upper},     {"http_proxy", http_lower},
            {"HTTPS_PROXY", https_upper}, {"https_proxy", https_lower},   {"ALL_PROXY", all_upper},
            {"all_proxy", all_lower},     {"NO_PROXY", no_proxy_upper},   {"no_proxy", no_proxy_lower}};
}

NetworkSettings current_network_settings() { return *settings_cell().lock(); }

EnvSnapshot child_environment(const EnvSnapshot& base) { return base.with(current_network_settings().env_overrides()); }

EnvSnapshot child_environment() { return child_environment(process_env()); }

void set_network_settings(NetworkSettings settings) { *settings_cell().lock() = std::move(settings); }

namespace system_proxy {

NetworkSettings settings_for(const ProxyConfig& config, const PinnedProxyEnv& pinned,
                             const std::variant<SystemProxy, ProxyReadError>& system) {
    NetworkSettings s;
    s.mode = std::string(proxy_mode_word(config.mode));
    // The eight proxy variables stay unset, so env_overrides asks for their removal even when the
    // child's base environment has them.
    if (config.mode == ProxyMode::no_proxy) return s;
    ProxyValues values;
    if (config.mode == ProxyMode::default_proxy) {
        values = ProxyValues{config.http, config.https, config.all, config.no_proxy};
    } else {
        // A failed reading counts as a system without a proxy.
        const auto* read = std::get_if<SystemProxy>(&system);
        values = merge_follow_system(read ? *read : SystemProxy{}, pinned);
    }
    write_pair(s.http_upper, s.http_lower, values.http);
    write_pair(s.https_upper, s.https_lower, values.https);
    write_pair(s.all_upper, s.all_lower, values.all);
    write_pair(s.no_proxy_upper, s.no_proxy_lower, no_proxy_value(values));
    return s;
}

void apply_proxy_config(const ProxyConfig& config) {
    const PinnedProxyEnv& pinned = pinned_proxy_env();  // taken before anything changes
    std::variant<SystemProxy, ProxyReadError> system = SystemProxy{};
    // The system is read only when the policy uses it; in the other modes settings_for does not
    // look at this argument.
    if (config.mode == ProxyMode::follow_system) system = read_system_proxy();
    set_network_settings(settings_for(config, pinned, system));
}

}  // namespace system_proxy

ProxyConfig proxy_config_from_text(std::string_view text) {
    auto root = toml::parse(text, config_parse_options());
    if (!root) return {};
    const toml::Value* network = root->find("network");
    if (!network) return {};
    auto proxy = read_proxy_network_section(*network, text);
    if (!proxy) return {};
    return *proxy;
}

void load_network_settings() {
    {
        // The inner scope releases the lock before apply_proxy_config, which locks the same cell
        // again through set_network_settings.
        auto lock = settings_cell().lock();
        if (lock->mode) return;
    }
    ProxyConfig config;
    // Read without blocking: a FIFO in the file's place counts as no file.
    if (auto text = read_config_bytes(config_path())) config = proxy_config_from_text(*text);
    system_proxy::apply_proxy_config(config);
}

}  // namespace quorvel::config
