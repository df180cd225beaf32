// The proxy settings in force for this process: one guarded object that HTTP clients read and
// child environments are built from (nothing here calls setenv).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/env.hpp"
#include "config/network.hpp"
#include "config/system_proxy.hpp"

namespace quorvel::config {

// The proxy variables as they stand for this process. Until a policy is applied they are the
// launch environment's; `mode` is QUORVEL_PROXY_MODE (present when applied or inherited).
struct NetworkSettings {
    std::optional<std::string> mode;
    std::optional<std::string> http_upper, http_lower;    // HTTP_PROXY, http_proxy
    std::optional<std::string> https_upper, https_lower;  // HTTPS_PROXY, https_proxy
    std::optional<std::string> all_upper, all_lower;      // ALL_PROXY, all_proxy
    std::optional<std::string> no_proxy_upper, no_proxy_lower;  // NO_PROXY, no_proxy

    static NetworkSettings from_env(const EnvSnapshot& env);

    // What a client uses for a request with `scheme` ("http" or "https"): the scheme's own
    // variable (lower case first, as libcurl reads them), else ALL_PROXY; none for no proxy.
    std::optional<std::string> proxy_for_scheme(std::string_view scheme) const;
    std::optional<std::string> no_proxy() const;

    // The nine variables to set (value) or remove (nullopt) in a child's environment.
    EnvSnapshot::Overrides env_overrides() const;

    bool operator==(const NetworkSettings&) const = default;
};

// A copy of the settings in force; cheap enough to take per client.
NetworkSettings current_network_settings();
// `base` with the proxy variables in force: the environment to give a child process.
EnvSnapshot child_environment(const EnvSnapshot& base);
EnvSnapshot child_environment();

namespace system_proxy {

// Applies a policy: records its mode and sets or removes the eight proxy variables.
void apply_proxy_config(const ProxyConfig& config);
// As above with an explicit launch snapshot and system reading (for tests and the refresh path).
NetworkSettings settings_for(const ProxyConfig& config, const PinnedProxyEnv& pinned,
                             const std::variant<SystemProxy, ProxyReadError>& system);

}  // namespace system_proxy

// Applies [network.proxy] of config.toml once, unless a mode is already recorded (applied in
// this process or inherited). Never fails: an unreadable file gives follow_system.
void load_network_settings();
// The policy that would be applied from the text of config.toml (defaults when it does not read).
ProxyConfig proxy_config_from_text(std::string_view text);

// Replaces the process-wide settings; for tests and for start-up code that builds them itself.
void set_network_settings(NetworkSettings settings);

}  // namespace quorvel::config
