// A provider's shared HTTP client, its recipe, TLS flag and proxy route, and the route refresh.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <variant>

#include "capabilities/provider/http_client.hpp"

namespace quorvel::capabilities::provider {

// The operating system's proxy settings as a route, or the failure to read them.
struct ProxyQueryError {
    std::string text;  // may be empty
    std::optional<bool> retryable;
};
using SystemProxyQuery = std::function<std::variant<ProxyRoute, ProxyQueryError>()>;

// The system proxy here: http_proxy, https_proxy and no_proxy of the environment snapshot.
SystemProxyQuery env_proxy_query(const EnvSnapshot& env);

class HttpClientHolder {
public:
    struct Options {
        HttpClientFactory factory;
        bool tls12 = false;                // start capped at TLS 1.2
        std::string endpoint;              // also start capped when system_proxy::use_tls12 says so for it
        const EnvSnapshot* env = nullptr;  // process_env() when null
        SystemProxyQuery query;            // env_proxy_query of env when empty
        std::chrono::milliseconds refresh_timeout{2000};
        std::chrono::milliseconds probe_timeout{50};
    };

    static std::variant<std::shared_ptr<HttpClientHolder>, ProviderError> create(Options options);

    HttpClientPtr current() const;
    bool is_tls12() const;
    std::optional<ProxyRoute> route() const;
    const HttpClientFactory& factory() const { return options_.factory; }

    // Builds a new client with the current route and the given cap and makes it current.
    std::variant<HttpClientPtr, ProviderError> rebuild(bool tls12);

private:
    explicit HttpClientHolder(Options options) : options_(std::move(options)) {}
    friend std::variant<HttpClientPtr, ProviderError> refresh_route(HttpClientHolder& holder);

    Options options_;
    mutable std::shared_mutex state_mutex_;
    HttpClientPtr client_;
    bool tls12_ = false;
    std::optional<ProxyRoute> route_;
    std::mutex refresh_mutex_;
};

// Refreshes the route from the system proxy (at most the refresh timeout) and returns the client
// to use for the next attempt.
std::variant<HttpClientPtr, ProviderError> refresh_route(HttpClientHolder& holder);

namespace system_proxy {

// One route refresh: no route unless QUORVEL_PROXY_MODE is "follow_system"; local proxies that do
// not accept a connection within the probe timeout are removed from the route.
std::variant<std::optional<ProxyRoute>, ProviderError> refresh_task(const EnvSnapshot& env, const SystemProxyQuery& query,
                                                                    std::chrono::milliseconds probe_timeout);

// The built-in list of hosts that may need TLS 1.2; empty unless set.
void set_tls12_hosts(std::vector<std::string> hosts);
bool tls12_host_listed(std::string_view url);
bool use_tls12(std::string_view url, const EnvSnapshot& env = process_env());
bool use_tls12_on_retry(std::string_view url, bool already_capped, bool failure_qualifies);
// Set once a request succeeds after a TLS 1.2 fall-back; never cleared.
void set_tls12_fallback_seen();
bool tls12_fallback_seen();

}  // namespace system_proxy

}  // namespace quorvel::capabilities::provider
