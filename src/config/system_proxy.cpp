// Proxy policy building blocks and the TLS 1.2 cap.
#include "config/system_proxy.hpp"

#include <atomic>
#include <thread>

#include "config/env_settings.hpp"
#include "config/env_text.hpp"
#include "config/url.hpp"

namespace quorvel::config::system_proxy {
namespace {

using ReadResult = std::variant<SystemProxy, ProxyReadError>;

// Works out which proxies apply and when TLS is capped at 1.2. Stored per-user settings are read
// through a SettingsSource, checked and parsed into a SystemProxy, with short retries when the
// stored state looks half written. That result is merged with the proxy variables pinned from the
// environment, and no_proxy_value then completes the bypass list of the merged values. The TLS
// part combines an environment override, a host list and one process-wide flag that callers set
// after a capped retry has worked.
std::optional<std::string> first_set(const EnvSnapshot& env, std::string_view upper, std::string_view lower) {
    for (auto name : {upper, lower}) {
        auto v = env.get(name);
        if (v && !trim_unicode(*v).empty()) return std::string(*v);
    }
    return std::nullopt;
}

// For failures found by the checks here rather than reported by the system, so the caller decides
// on `retryable` and `os_code` normally stays unset.
ProxyReadError make_error(ProxySetting setting, ProxyReadFailure failure, bool retryable,
                          std::optional<std::int32_t> code = std::nullopt) {
    ProxyReadError e;
    e.setting = setting;
    e.failure = failure;
    e.os_code = code;
    e.retryable = retryable;
    return e;
}

// The enable flag as a number: missing counts as 0.
std::variant<std::uint32_t, ProxyReadError> read_enable(SettingsSource& source) {
    auto raw = source.read("ProxyEnable");
    if (std::holds_alternative<SettingsSource::Missing>(raw)) return std::uint32_t{0};
    if (auto* err = std::get_if<OsError>(&raw)) return ProxyReadError::from_os_error(ProxySetting::proxy_enable, *err);
    const auto& value = std::get<RawSetting>(raw);
    if (value.type != RawSetting::Type::dword && value.type != RawSetting::Type::dword_big_endian) {
        return ProxyReadError::from_os_error(ProxySetting::proxy_enable,
                                             OsError{OsErrorKind::invalid_data, 222, /*windows_code=*/true});
    }
    // The loop below indexes bytes 0 to 3, so any other length has to be turned away first.
    if (value.bytes.size() != 4) {
        return ProxyReadError::from_os_error(ProxySetting::proxy_enable,
                                             OsError{OsErrorKind::invalid_data, 13, /*windows_code=*/true});
    }
    std::uint32_t n = 0;
    for (int i = 0; i < 4; ++i) {
        // Picks the byte for bits 8*i to 8*i+7. The number 1 is stored as 01 00 00 00 in a dword,
        // where i=0 takes byte 0, and as 00 00 00 01 in the big-endian form, where i=0 takes byte
        // 3.
        int at = value.type == RawSetting::Type::dword ? i : 3 - i;
        // Going through unsigned char keeps a byte such as FF from being sign-extended and setting
        // all the higher bits.
        n |= std::uint32_t(static_cast<unsigned char>(value.bytes[at])) << (8 * i);
    }
    return n;
}

// A text value; `missing_ok` makes an absent value the empty text.
std::variant<std::string, ProxyReadError> read_text(SettingsSource& source, std::string_view name,
                                                    ProxySetting setting, bool missing_ok) {
    auto raw = source.read(name);
    if (std::holds_alternative<SettingsSource::Missing>(raw)) {
        if (missing_ok) return std::string();
        return ProxyReadError::from_os_error(setting, OsError{OsErrorKind::not_found, 2, /*windows_code=*/true});
    }
    if (auto* err = std::get_if<OsError>(&raw)) return ProxyReadError::from_os_error(setting, *err);
    const auto& value = std::get<RawSetting>(raw);
    if (value.type != RawSetting::Type::text) {
        return ProxyReadError::from_os_error(setting, OsError{OsErrorKind::invalid_data, 222, /*windows_code=*/true});
    }
    return value.bytes;
}

// One attempt without waiting. The flag is read before and after the two texts because each value
// is a separate read and the settings may change in between.
ReadResult read_once(SettingsSource& source) {
    auto opened = source.open();
    if (auto* err = std::get_if<OsError>(&opened)) {
        return ProxyReadError::from_os_error(ProxySetting::windows_settings, *err);
    }
    // No settings group means no proxy is configured, which is a result and not an error.
    if (!std::get<bool>(opened)) return SystemProxy{};

    auto enable = read_enable(source);
    if (auto* err = std::get_if<ProxyReadError>(&enable)) return *err;
    std::uint32_t enabled = std::get<std::uint32_t>(enable);
    // With the flag off the server text is not looked at, so a leftover or malformed one causes no
    // error.
    if (enabled == 0) return SystemProxy{};

    auto server = read_text(source, "ProxyServer", ProxySetting::proxy_server, /*missing_ok=*/false);
    if (auto* err = std::get_if<ProxyReadError>(&server)) return *err;
    std::string_view server_text = trim_unicode(std::get<std::string>(server));
    if (server_text.empty()) {
        // Enabled with a blank server can be a moment in the middle of an update, so it is worth
        // another try.
        return make_error(ProxySetting::proxy_server, ProxyReadFailure::incomplete, /*retryable=*/true);
    }
    SystemProxy out = parse_proxy_server(server_text);
    // Text that names neither scheme, such as "ftp=c:21", is wrong in itself and reading it again
    // would not help, hence not retryable.
    if (!out.http && !out.https) {
        return make_error(ProxySetting::proxy_server, ProxyReadFailure::invalid_value, /*retryable=*/false);
    }

    auto override_list = read_text(source, "ProxyOverride", ProxySetting::proxy_override, /*missing_ok=*/true);
    if (auto* err = std::get_if<ProxyReadError>(&override_list)) return *err;

    auto again = read_enable(source);
    if (auto* err = std::get_if<ProxyReadError>(&again)) return *err;
    // A different flag means the texts may belong to another state than the first flag, so the
    // whole attempt is dropped and may be repeated.
    if (std::get<std::uint32_t>(again) != enabled) {
        return make_error(ProxySetting::proxy_enable, ProxyReadFailure::incomplete, /*retryable=*/true);
    }
    out.no_proxy = parse_proxy_override(std::get<std::string>(override_list));
    return out;
}

// open() reports no group, so read_once returns an empty SystemProxy before it calls read().
class EmptySource final : public SettingsSource {
public:
    std::variant<bool, OsError> open() override { return false; }
    std::variant<Missing, RawSetting, OsError> read(std::string_view) override { return Missing{}; }
};

// Shared by all threads and only ever changed from false to true.
std::atomic<bool> g_tls12_learned{false};

}  // namespace

PinnedProxyEnv pinned_from(const EnvSnapshot& env) {
    // Initialised by position: the order must follow the fields of ProxyValues, which all have the
    // same type, so a swap would compile unnoticed.
    return PinnedProxyEnv{first_set(env, "HTTP_PROXY", "http_proxy"), first_set(env, "HTTPS_PROXY", "https_proxy"),
                          first_set(env, "ALL_PROXY", "all_proxy"), first_set(env, "NO_PROXY", "no_proxy")};
}

const PinnedProxyEnv& pinned_proxy_env() {
    // The static is initialised once even when several threads make the first call together; later
    // changes to the environment do not reach it.
    static const PinnedProxyEnv pinned = pinned_from(process_env());
    return pinned;
}

SettingsSource& platform_settings_source() {
    static EmptySource source;
    return source;
}

std::variant<SystemProxy, ProxyReadError> read_system_proxy(SettingsSource& source, const Sleeper& sleep) {
    // Two pauses for three attempts. Attempt 2 returns before the sleep, so the index stays at 0
    // or 1 and the total wait is at most 100 ms.
    constexpr std::chrono::milliseconds kPauses[] = {std::chrono::milliseconds(25), std::chrono::milliseconds(75)};
    for (int attempt = 0;; ++attempt) {
        ReadResult result = read_once(source);
        auto* err = std::get_if<ProxyReadError>(&result);
        if (!err || !err->retryable) return result;
        if (attempt == 2) {
            // The attempts are used up, so the caller must not take the error as an invitation to
            // retry. `err` points into `result`, so the change is part of what is returned.
            err->retryable = false;
            return result;
        }
        sleep(kPauses[attempt]);
    }
}

std::variant<SystemProxy, ProxyReadError> read_system_proxy() {
    return read_system_proxy(platform_settings_source(),
                             [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); });
}

std::optional<std::string> normalize_proxy_url(std::string_view address) {
    std::string_view v = trim_unicode(address);
    if (v.empty()) return std::nullopt;
    if (v.find("://") == std::string_view::npos) return "http://" + std::string(v);
    return std::string(v);
}

SystemProxy parse_proxy_server(std::string_view server) {
    SystemProxy out;
    server = trim_unicode(server);
    // A single "=" anywhere selects the per-scheme form; without one the whole text is one address
    // for both schemes.
    if (server.find('=') == std::string_view::npos) {
        out.http = normalize_proxy_url(server);
        out.https = out.http;
        return out;
    }
    while (true) {
        auto semi = server.find(';');
        std::string_view entry = server.substr(0, semi);
        if (auto eq = entry.find('='); eq != std::string_view::npos) {
            std::string key = ascii_lower(trim_unicode(entry.substr(0, eq)));
            std::string_view address = entry.substr(eq + 1);
            if (key == "http") out.http = normalize_proxy_url(address);
            if (key == "https") out.https = normalize_proxy_url(address);
        }
        if (semi == std::string_view::npos) break;
        server.remove_prefix(semi + 1);
    }
    return out;
}

std::optional<std::string> parse_proxy_override(std::string_view list) {
    std::string joined;
    auto add = [&](std::string_view item) {
        if (!joined.empty()) joined += ',';
        joined += item;
    };
    while (true) {
        auto semi = list.find(';');
        std::string_view item = trim_unicode(list.substr(0, semi));
        if (!item.empty()) {
            if (ascii_lower(item) == "<local>") {
                add("localhost");
                add("127.0.0.1");
                add("::1");
            } else {
                add(item);
            }
        }
        if (semi == std::string_view::npos) break;
        list.remove_prefix(semi + 1);
    }
    if (joined.empty()) return std::nullopt;
    return joined;
}

ProxyValues merge_follow_system(const SystemProxy& s, const PinnedProxyEnv& p) {
    ProxyValues out;
    // With only ALL_PROXY pinned, http stays none even if the system has one; a per-scheme value
    // would otherwise stand beside the pinned choice and compete with it.
    out.http = p.http ? p.http : (p.all ? std::nullopt : s.http);
    out.https = p.https ? p.https : (p.all ? std::nullopt : s.https);
    out.all = p.all;
    // Chosen separately from the proxies: a pinned ALL_PROXY does not hide the system's bypass
    // list. The two lists are never joined.
    out.no_proxy = p.no_proxy ? p.no_proxy : s.no_proxy;
    return out;
}

ProxyValues merge_follow_system(const SystemProxy& system) { return merge_follow_system(system, pinned_proxy_env()); }

std::optional<std::string> no_proxy_value(const ProxyValues& v) {
    // Without a proxy there is nothing to bypass, so the value goes back as it came, not even
    // trimmed.
    if (!v.http && !v.https && !v.all) return v.no_proxy;
    std::vector<std::string> items;
    std::string_view rest = v.no_proxy ? std::string_view(*v.no_proxy) : std::string_view();
    while (true) {
        auto comma = rest.find(',');
        std::string_view item = trim_unicode(rest.substr(0, comma));
        if (!item.empty()) items.emplace_back(item);
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    for (std::string_view loopback : {"localhost", "127.0.0.1", "::1"}) {
        bool present = false;
        for (const auto& item : items) present = present || ascii_lower(item) == loopback;
        if (!present) items.emplace_back(loopback);
    }
    std::string joined;
    for (const auto& item : items) {
        if (!joined.empty()) joined += ',';
        joined += item;
    }
    return joined;
}

ProxyConfig pinned_as_config(const PinnedProxyEnv& p) {
    return ProxyConfig{ProxyMode::default_proxy, p.http, p.https, p.all, p.no_proxy};
}

ProxyConfig pinned_as_config() { return pinned_as_config(pinned_proxy_env()); }

std::string describe_mode(const ProxyConfig& config) {
    switch (config.mode) {
    case ProxyMode::follow_system: return "follow_system";
    case ProxyMode::no_proxy: return "no_proxy";
    case ProxyMode::default_proxy: break;
    }
    // no_proxy counts too, so a bypass list alone gives "1 pinned vars". Only the number enters
    // the text, not the proxy URLs.
    int count = int(config.http.has_value()) + int(config.https.has_value()) + int(config.all.has_value()) +
                int(config.no_proxy.has_value());
    if (count == 0) return "default_proxy (no pinned env captured)";
    return "default_proxy (" + std::to_string(count) + " pinned vars)";
}

bool tls_max_from_env(const EnvSnapshot& env) {
    auto raw = env_text(env, "QUORVEL_TLS_MAX");
    if (!raw) return false;
    std::string_view v = trim_unicode(*raw);
    if (v == "1.2") return true;
    std::string lower = ascii_lower(v);
    return lower == "tlsv1.2" || lower == "tls1.2";
}

bool tls_max_from_env() { return tls_max_from_env(process_env()); }

std::optional<std::string> url_host(std::string_view url, std::string* scheme_out) {
    auto parts = parse_url(url);
    // On this path `scheme_out` is left untouched, so callers must check the result before using
    // the scheme.
    if (!parts || parts->host.empty()) return std::nullopt;
    if (scheme_out) *scheme_out = parts->scheme;
    return parts->host;
}

bool tls12_host_listed(std::string_view url, const std::vector<std::string>& hosts) {
    std::string scheme;
    auto host = url_host(url, &scheme);
    if (!host || scheme != "https") return false;
    return host_matches(*host, hosts);
}

bool tls12_host_listed(std::string_view url) { return tls12_host_listed(url, tls12_hosts()); }

// Acquire here pairs with the release in the setter: a thread that sees true also sees what the
// marking thread wrote before it.
bool tls12_fallback_learned() { return g_tls12_learned.load(std::memory_order_acquire); }
void mark_tls12_fallback_learned() { g_tls12_learned.store(true, std::memory_order_release); }

bool use_tls12(std::string_view url, const EnvSnapshot& env) {
    // The environment cap holds for every URL, whatever its host; the learned fallback below
    // reaches listed https hosts only.
    if (tls_max_from_env(env)) return true;
    return tls12_fallback_learned() && tls12_host_listed(url, tls12_hosts(env));
}

bool use_tls12_on_retry(std::string_view url, bool already_capped, bool connection_failure, const EnvSnapshot& env) {
    // `already_capped` rules out a second capped retry. The host list is fetched only once the two
    // cheap conditions hold.
    return !already_capped && connection_failure && tls12_host_listed(url, tls12_hosts(env));
}

bool use_tls12(std::string_view url) { return use_tls12(url, process_env()); }

bool use_tls12_on_retry(std::string_view url, bool already_capped, bool connection_failure) {
    return use_tls12_on_retry(url, already_capped, connection_failure, process_env());
}

}  // namespace quorvel::config::system_proxy
