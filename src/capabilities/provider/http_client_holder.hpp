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

// The operating system's proxy as the configuration store reads it, merged with the launch
// environment the way the follow_system policy applies it.
SystemProxyQuery system_proxy_query();

class HttpClientHolder : public std::enable_shared_from_this<HttpClientHolder> {
public:
    struct Options {
        HttpClientFactory factory;
        bool tls12 = false;                // start capped at TLS 1.2
        std::string endpoint;              // also start capped when config's use_tls12 says so for it
        const EnvSnapshot* env = nullptr;  // process_env() when null
        SystemProxyQuery query;            // system_proxy_query() when empty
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
    friend std::variant<HttpClientPtr, ProviderError> apply_refreshed_route(
        HttpClientHolder& holder, std::variant<std::optional<ProxyRoute>, ProviderError> answer);
    friend async::Task<std::variant<HttpClientPtr, ProviderError>> refresh_route(HttpClientHolder& holder);

    Options options_;
    mutable std::shared_mutex state_mutex_;
    HttpClientPtr client_;
    bool tls12_ = false;
    std::optional<ProxyRoute> route_;
    std::mutex refresh_mutex_;
};

// Refreshes the route from the system proxy and returns the client to use for the next attempt.
// The query runs on the blocking pool under the holder's refresh lock; the caller waits at most
// the refresh timeout (a late answer still updates the holder). Without the "follow_system" mode
// nothing leaves the calling task.
async::Task<std::variant<HttpClientPtr, ProviderError>> refresh_route(HttpClientHolder& holder);

namespace system_proxy {

// One route refresh: no route unless the proxy mode in force is "follow_system"; local proxies
// that do not accept a connection within the probe timeout are removed from the route.
std::variant<std::optional<ProxyRoute>, ProviderError> refresh_task(const config::NetworkSettings& network,
                                                                    const SystemProxyQuery& query,
                                                                    std::chrono::milliseconds probe_timeout);

}  // namespace system_proxy

}  // namespace quorvel::capabilities::provider
