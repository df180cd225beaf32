// Proxy policy building blocks: the launch snapshot, the per-user system setting, merging,
// the NO_PROXY value, mode descriptions and the TLS 1.2 cap.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/env.hpp"
#include "config/network.hpp"
#include "config/proxy_read_error.hpp"

namespace quorvel::config::system_proxy {

// Four optional proxy values, in the order http, https, all, no_proxy.
struct ProxyValues {
    std::optional<std::string> http;
    std::optional<std::string> https;
    std::optional<std::string> all;
    std::optional<std::string> no_proxy;
    bool operator==(const ProxyValues&) const = default;
};

// The proxy variables as the process found them: the first of each pair (upper case, then
// lower case) that is set and not blank, kept untrimmed.
using PinnedProxyEnv = ProxyValues;
PinnedProxyEnv pinned_from(const EnvSnapshot& env);
// Taken from the launch environment on first call, never changed afterwards.
const PinnedProxyEnv& pinned_proxy_env();

// The per-user system proxy as read.
struct SystemProxy {
    std::optional<std::string> http;
    std::optional<std::string> https;
    std::optional<std::string> no_proxy;
    bool operator==(const SystemProxy&) const = default;
};

// One stored value of the per-user settings.
struct RawSetting {
    enum class Type { dword, dword_big_endian, text, other };
    Type type = Type::text;
    std::string bytes;  // the number's bytes, or the text
};

// Where the per-user proxy settings live. Absent settings report `missing`.
class SettingsSource {
public:
    struct Missing {};
    virtual ~SettingsSource() = default;
    // The settings group: true when it exists.
    virtual std::variant<bool, OsError> open() = 0;
    virtual std::variant<Missing, RawSetting, OsError> read(std::string_view name) = 0;
};

// This system keeps no per-user proxy setting besides the environment: an empty group.
SettingsSource& platform_settings_source();

using Sleeper = std::function<void(std::chrono::milliseconds)>;

// Up to three attempts, 25 ms then 75 ms apart, while the failure is retryable.
std::variant<SystemProxy, ProxyReadError> read_system_proxy(SettingsSource& source, const Sleeper& sleep);
std::variant<SystemProxy, ProxyReadError> read_system_proxy();

// Trimmed; empty gives none; without "://" gets "http://" in front.
std::optional<std::string> normalize_proxy_url(std::string_view address);
// The server setting: "host:port" for both schemes, or "http=...;https=...;ftp=..." entries.
SystemProxy parse_proxy_server(std::string_view server);
// The bypass list: ";"-separated, "<local>" standing for the loopback names; none when empty.
std::optional<std::string> parse_proxy_override(std::string_view list);

// The launch variables win over the system; a launch ALL_PROXY hides the system's per-scheme proxies.
ProxyValues merge_follow_system(const SystemProxy& system, const PinnedProxyEnv& pinned);
ProxyValues merge_follow_system(const SystemProxy& system);

// NO_PROXY to set: unchanged without any proxy; otherwise the list with "localhost",
// "127.0.0.1" and "::1" appended where missing.
std::optional<std::string> no_proxy_value(const ProxyValues& values);

ProxyConfig pinned_as_config(const PinnedProxyEnv& pinned);
ProxyConfig pinned_as_config();

// "follow_system", "no_proxy", "default_proxy (N pinned vars)" or
// "default_proxy (no pinned env captured)".
std::string describe_mode(const ProxyConfig& config);

// QUORVEL_TLS_MAX is "1.2", "tlsv1.2" or "tls1.2" (trimmed, ASCII case ignored).
bool tls_max_from_env(const EnvSnapshot& env);
bool tls_max_from_env();
// An https URL whose host is one of `hosts` or under one.
bool tls12_host_listed(std::string_view url, const std::vector<std::string>& hosts);
bool tls12_host_listed(std::string_view url);

// Set once a capped retry has succeeded after an uncapped failure; never cleared.
bool tls12_fallback_learned();
void mark_tls12_fallback_learned();

// Whether the first attempt is capped at TLS 1.2.
bool use_tls12(std::string_view url);
// Whether to retry once capped: the failed attempt was uncapped, failed at connection level,
// and the host is listed.
bool use_tls12_on_retry(std::string_view url, bool already_capped, bool connection_failure);
// The same two with QUORVEL_TLS_MAX and the host list read from `env`.
bool use_tls12(std::string_view url, const EnvSnapshot& env);
bool use_tls12_on_retry(std::string_view url, bool already_capped, bool connection_failure, const EnvSnapshot& env);

// The host of an absolute URL in its normalised form (config/url.hpp); none when there is no
// host. `scheme` receives the lower-cased scheme.
std::optional<std::string> url_host(std::string_view url, std::string* scheme = nullptr);

}  // namespace quorvel::config::system_proxy
