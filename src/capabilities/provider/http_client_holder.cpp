// The shared client holder, the route refresh with its local-proxy probe, and the TLS 1.2 host rules.
#include "capabilities/provider/http_client_holder.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>

#include "base/async/oneshot.hpp"
#include "base/async/runtime.hpp"
#include "base/async/timeout.hpp"
#include "capabilities/provider/detail/log.hpp"
#include "capabilities/provider/detail/text_util.hpp"
#include "config/url.hpp"
#include "config/system_proxy.hpp"

namespace quorvel::capabilities::provider {
namespace {

// One TCP connection attempt that must complete within the timeout.
bool probe_tcp(const std::string& host, std::uint16_t port, std::chrono::milliseconds timeout) {
    // sockaddr_storage is large enough for either address family, so one buffer serves both
    // branches, and len tells connect how much of it is in use.
    sockaddr_storage ss{};
    socklen_t len = 0;
    int family = AF_INET;
    // A colon can occur in an IPv6 literal but not in a dotted IPv4 address, and the port travels
    // separately, so this test picks the family.
    if (host.find(':') != std::string::npos) {
        auto* a6 = reinterpret_cast<sockaddr_in6*>(&ss);
        a6->sin6_family = AF_INET6;
        a6->sin6_port = htons(port);
        // inet_pton takes numeric addresses only. A host name yields false here instead of
        // starting a DNS lookup that the timeout could not bound.
        if (inet_pton(AF_INET6, host.c_str(), &a6->sin6_addr) != 1) return false;
        len = sizeof(sockaddr_in6);
        family = AF_INET6;
    } else {
        auto* a4 = reinterpret_cast<sockaddr_in*>(&ss);
        a4->sin_family = AF_INET;
        a4->sin_port = htons(port);
        if (inet_pton(AF_INET, host.c_str(), &a4->sin_addr) != 1) return false;
        len = sizeof(sockaddr_in);
    }
    // The socket is non-blocking so that connect returns at once and the wait is bounded by poll
    // below, not by the kernel's own connect timeout.
    int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return false;
    bool ok = false;
    int r = ::connect(fd, reinterpret_cast<sockaddr*>(&ss), len);
    if (r == 0) {
        ok = true;
    } else if (errno == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        // A result of 0 means the timeout ran out with the handshake still pending, which leaves
        // ok false.
        if (::poll(&p, 1, static_cast<int>(timeout.count())) == 1) {
            // A refused connection also makes the socket writable, so POLLOUT alone does not prove
            // success; SO_ERROR holds the real outcome, with 0 meaning connected.
            int err = 0;
            socklen_t el = sizeof err;
            ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &el);
            ok = err == 0;
        }
    }
    ::close(fd);
    return ok;
}

// Where to probe for one proxy setting. With local left false, refresh_task skips the probe and
// keeps the proxy.
struct ProbeTarget {
    std::string host;
    std::uint16_t port = 0;
    bool local = false;
};

ProbeTarget probe_target(const std::string& proxy) {
    ProbeTarget t;
    std::string url = proxy.find("://") == std::string::npos ? "http://" + proxy : proxy;
    auto parts = config::parse_url(url);
    // A setting that does not parse comes back as not local, so it stays in the route unprobed.
    if (!parts) return t;
    std::string scheme = detail::ascii_lower(parts->scheme);
    if (!parts->port.empty()) t.port = static_cast<std::uint16_t>(std::stoul(parts->port));
    else if (scheme == "socks4" || scheme == "socks4a" || scheme == "socks5" || scheme == "socks5h") t.port = 1080;
    else t.port = scheme == "https" ? 443 : 80;
    std::string host = detail::ascii_lower(parts->host);
    // probe_tcp accepts numeric addresses only, so the name has to be replaced before it gets
    // there.
    if (host == "localhost") host = "127.0.0.1";
    in_addr a4{};
    // The address must parse as well as start with 127, otherwise a host name such as
    // "127.example" would count as loopback.
    if (inet_pton(AF_INET, host.c_str(), &a4) == 1 && host.rfind("127", 0) == 0) t.local = true;
    if (host == "::1") t.local = true;
    t.host = host;
    return t;
}

}  // namespace

// The returned function captures nothing and reads the settings anew on each call, so a later
// refresh sees changes made since the last one.
SystemProxyQuery system_proxy_query() {
    return []() -> std::variant<ProxyRoute, ProxyQueryError> {
        auto read = config::system_proxy::read_system_proxy();
        if (auto* err = std::get_if<config::ProxyReadError>(&read)) return ProxyQueryError{err->to_string(), err->retryable};
        const auto values = config::system_proxy::merge_follow_system(std::get<config::system_proxy::SystemProxy>(read));
        ProxyRoute route;
        // The general proxy is a fallback: it fills a scheme that has no proxy of its own and
        // never overrides one that has.
        route.http = values.http ? values.http : values.all;
        route.https = values.https ? values.https : values.all;
        route.no_proxy = config::system_proxy::no_proxy_value(values);
        return route;
    };
}

// Builds the first client without a route, so creation does not run the proxy query; route_ stays
// empty until a refresh stores one. A failed build returns the error and no holder.
std::variant<std::shared_ptr<HttpClientHolder>, ProviderError> HttpClientHolder::create(Options options) {
    if (!options.query) options.query = system_proxy_query();
    if (!options.factory.env) options.factory.env = options.env;
    // The endpoint can only switch the cap on. A caller that already asked for TLS 1.2 keeps it
    // whatever the endpoint says.
    if (!options.endpoint.empty())
        options.tls12 = options.tls12 || config::system_proxy::use_tls12(options.endpoint, options.env ? *options.env : process_env());
    // The constructor is private, so make_shared cannot reach it. Ownership by a shared_ptr is
    // also what makes weak_from_this work in refresh_route.
    std::shared_ptr<HttpClientHolder> holder(new HttpClientHolder(std::move(options)));
    auto built = holder->options_.factory.build(holder->options_.tls12, std::nullopt);
    if (auto* err = std::get_if<ProviderError>(&built)) return *err;
    // No lock is needed yet, as no other thread can know the holder before it is returned.
    holder->client_ = std::get<HttpClientPtr>(built);
    holder->tls12_ = holder->options_.tls12;
    return holder;
}

// Hands out a shared_ptr copy, so a caller keeps its client alive even when a refresh or rebuild
// swaps in another one.
HttpClientPtr HttpClientHolder::current() const {
    std::shared_lock lock(state_mutex_);
    return client_;
}

bool HttpClientHolder::is_tls12() const {
    std::shared_lock lock(state_mutex_);
    return tls12_;
}

std::optional<ProxyRoute> HttpClientHolder::route() const {
    std::shared_lock lock(state_mutex_);
    return route_;
}

// The build runs with no lock held, so readers are not held up by it; the lock covers just the
// swap of client and flag. If the build fails, the old client and flag stay in place.
std::variant<HttpClientPtr, ProviderError> HttpClientHolder::rebuild(bool tls12) {
    auto built = options_.factory.build(tls12, route());
    if (auto* client = std::get_if<HttpClientPtr>(&built)) {
        std::unique_lock lock(state_mutex_);
        client_ = *client;
        tls12_ = tls12;
    }
    return built;
}

using RouteAnswer = std::variant<std::optional<ProxyRoute>, ProviderError>;

// Installs the outcome of a refresh. On an error, whether from the answer or from the build,
// client_ and route_ are left untouched, so the next refresh compares against the old route and
// tries again.
std::variant<HttpClientPtr, ProviderError> apply_refreshed_route(HttpClientHolder& holder, RouteAnswer answer) {
    if (auto* err = std::get_if<ProviderError>(&answer)) return *err;
    auto route = std::get<std::optional<ProxyRoute>>(answer);
    // An unchanged route returns the existing client, which keeps its pooled connections.
    if (route == holder.route()) return holder.current();
    const bool tls12 = holder.is_tls12();
    auto built = holder.options_.factory.build(tls12, route);
    if (auto* err = std::get_if<ProviderError>(&built)) return *err;
    // A route that carries nothing but no_proxy counts as direct too, which is what remains after
    // both local proxies failed their probe.
    const bool direct = !route || (!route->http && !route->https);
    detail::log_record({detail::LogLevel::info, std::string(detail::kTargetOpenAiCompat),
                        direct ? "代理路由已更新，正在直连（本地代理恢复后会自动重新使用）"
                               : "network proxy route refreshed; connection pool rebuilt",
                        {}});
    {
        // Client and route change under one lock, so the stored route is the one the stored client
        // was built for.
        std::unique_lock lock(holder.state_mutex_);
        holder.client_ = std::get<HttpClientPtr>(built);
        holder.route_ = route;
    }
    return built;
}

namespace {

using RefreshAnswer = std::variant<HttpClientPtr, ProviderError>;

// One refresh on the blocking pool: serialised by the holder's refresh lock, the answer sent back
// to whoever still waits for it.
struct RefreshJob {
    std::shared_ptr<HttpClientHolder> keep;  // the holder outlives a job its waiter gave up on
    HttpClientHolder* holder;
    std::mutex* lock;
    // The job holds its own copies of the settings and the query, because it may still run after
    // the coroutine that made it has timed out.
    config::NetworkSettings network;
    SystemProxyQuery query;
    std::chrono::milliseconds probe;

    RefreshAnswer operator()() const {
        // Held across query, probe and installation, so two refreshes of one holder cannot
        // interleave and an older answer cannot overwrite a newer one. The wait blocks a pool
        // thread, not the calling task.
        std::lock_guard serial(*lock);
        RouteAnswer answer = system_proxy::refresh_task(network, query, probe);
        return apply_refreshed_route(*holder, std::move(answer));
    }
};

// Runs apart from the waiter. If the job throws, answer stays empty and reply is destroyed unsent,
// which the waiter sees as a lost job.
async::Task<void> run_refresh(RefreshJob job, async::OneshotSender<RefreshAnswer> reply) {
    std::optional<RefreshAnswer> answer;
    try {
        answer = co_await async::spawn_blocking(job);
    } catch (...) {
    }
    if (answer) reply.send(std::move(*answer));
}

}  // namespace

// g++ 12 reports Asio's own frame allocator as mismatched when a coroutine may end before its
// first suspension; the pairing is Asio's and correct.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
async::Task<std::variant<HttpClientPtr, ProviderError>> refresh_route(HttpClientHolder& holder) {
    config::NetworkSettings network = network_settings_for(holder.options_.env);
    if (network.mode != std::optional<std::string>("follow_system")) {
        // An unset mode also lands here. The empty route makes apply_refreshed_route drop a route
        // left from an earlier follow_system period, or return the current client if there was
        // none.
        co_return apply_refreshed_route(holder, RouteAnswer(std::optional<ProxyRoute>{}));
    }
    auto [tx, rx] = async::make_oneshot<RefreshAnswer>();
    RefreshJob job{holder.weak_from_this().lock(), &holder, &holder.refresh_mutex_, std::move(network),
                   holder.options_.query, holder.options_.probe_timeout};
    // The work is spawned rather than awaited directly, so the timeout below ends only the wait
    // for the answer and the job can still update the holder.
    async::spawn(run_refresh(std::move(job), std::move(tx)), "proxy-route-refresh");
    Result<RefreshAnswer> got = co_await async::with_timeout(holder.options_.refresh_timeout, rx.recv());
    if (!got) {
        if (got.error().kind() == ErrorKind::timed_out)
            co_return plain_error("system proxy refresh timed out", /*retryable=*/true);
        // Cancellation is passed on as an exception, so that it is not mistaken for a provider
        // error that a caller might retry.
        if (got.error().kind() == ErrorKind::cancelled) throw async::Cancelled();
        co_return plain_error("proxy refresh failed");  // the job was lost
    }
    co_return std::move(*got);
}
#pragma GCC diagnostic pop

namespace system_proxy {

std::variant<std::optional<ProxyRoute>, ProviderError> refresh_task(const config::NetworkSettings& network,
                                                                    const SystemProxyQuery& query,
                                                                    std::chrono::milliseconds probe_timeout) {
    if (network.mode != std::optional<std::string>("follow_system")) return std::optional<ProxyRoute>{};
    auto answer = query();
    if (auto* err = std::get_if<ProxyQueryError>(&answer)) {
        ProviderError e;
        const std::string detail = err->text.empty() ? "OS proxy query failed" : err->text;
        e.message = "could not refresh system proxy settings: " + detail +
                    ". Check system proxy settings or use /proxy to configure the intended proxy mode.";
        e.code = "system_proxy_refresh_failed";
        // When the query does not say whether a retry could help, the error counts as not
        // retryable.
        e.retryable = err->retryable.value_or(false);
        return e;
    }
    ProxyRoute route = std::get<ProxyRoute>(answer);
    std::map<std::pair<std::string, std::uint16_t>, bool> probed;
    for (auto* proxy : {&route.http, &route.https}) {
        if (!*proxy) continue;
        ProbeTarget t = probe_target(**proxy);
        // Remote proxies are not probed and stay in the route.
        if (!t.local) continue;
        auto key = std::make_pair(t.host, t.port);
        auto it = probed.find(key);
        if (it == probed.end()) it = probed.emplace(key, probe_tcp(t.host, t.port, probe_timeout)).first;
        // Drops just the proxy that did not answer; the other one and no_proxy remain.
        if (!it->second) proxy->reset();
    }
    // The result holds a route even when both proxies were removed, which differs from the empty
    // optional returned for other modes.
    return std::optional<ProxyRoute>(route);
}

}  // namespace system_proxy

}  // namespace quorvel::capabilities::provider
