// Tests of the libcurl client against the scripted model server and a real proxy.
#include "capabilities/provider/http_client.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "base/async/runtime.hpp"
#include "capabilities/provider/http_client_holder.hpp"
#include "peers/local_proxy.hpp"
#include "peers/scripted_model_server.hpp"
#include "support.hpp"

namespace quorvel::capabilities::provider {
namespace {

using namespace std::chrono_literals;
using test_peers::ScriptedModelServer;
using test_peers::ScriptedReply;
using Kind = HttpTransfer::BodyItem::Kind;

const EnvSnapshot& empty_env() {
    static const EnvSnapshot env = EnvSnapshot::from_map({});
    return env;
}

HttpClientPtr make_client(HttpClientFactory f = {}, bool tls12 = false, std::optional<ProxyRoute> route = {}) {
    if (!f.env) f.env = &empty_env();
    auto built = f.build(tls12, route);
    EXPECT_TRUE(std::holds_alternative<HttpClientPtr>(built));
    return std::get<HttpClientPtr>(built);
}

HttpRequest post(const std::string& url, HeaderList headers = {}) {
    HttpRequest r;
    r.url = url;
    r.headers = std::move(headers);
    r.body = R"({"model":"m"})";
    return r;
}

std::vector<std::string> drain(HttpTransfer& t, Kind* last = nullptr, const CancelToken* token = nullptr) {
    std::vector<std::string> chunks;
    while (true) {
        auto item = t.next_chunk(std::chrono::steady_clock::now() + 5s, token);
        if (item.kind != Kind::chunk) {
            if (last) *last = item.kind;
            return chunks;
        }
        chunks.push_back(item.data);
    }
}

TEST(HttpClient, StreamsAnEventStreamChunkByChunk) {
    ScriptedModelServer server;
    auto reply = ScriptedReply::chat_sse({"Hel", "lo"});
    reply.chunk_delay = 20ms;
    server.push(reply);
    auto client = make_client();
    auto t = client->send(post(server.url(), {{"content-type", "application/json"}}));
    ASSERT_EQ(t->wait_headers(std::chrono::steady_clock::now() + 5s, nullptr), HttpTransfer::Wait::ready);
    EXPECT_EQ(t->status(), 200);
    EXPECT_EQ(find_header(t->headers(), "content-type"), "text/event-stream");
    Kind last{};
    auto chunks = drain(*t, &last);
    EXPECT_EQ(last, Kind::end);
    ASSERT_EQ(chunks.size(), 4u);  // delivered as they arrive, not as one body
    EXPECT_NE(chunks[0].find("\"content\":\"Hel\""), std::string::npos);
    EXPECT_EQ(chunks[3], "data: [DONE]\n\n");

    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].body, R"({"model":"m"})");
    EXPECT_EQ(reqs[0].header("user-agent"), "quorvel");
}

TEST(HttpClient, LargeBodiesArriveWholeThroughBackpressure) {
    ScriptedModelServer server;
    server.push(ScriptedReply::oversized(5 << 20));
    auto t = make_client()->send(post(server.url()));
    ASSERT_EQ(t->wait_headers(std::nullopt, nullptr), HttpTransfer::Wait::ready);
    std::size_t total = 0;
    for (auto& c : drain(*t)) total += c.size();
    EXPECT_EQ(total, std::size_t(5) << 20);
}

TEST(HttpClient, ReadBodyTextKeepsOnlyTheCap) {
    ScriptedModelServer server;
    server.push(ScriptedReply::oversized(3 << 20));
    auto t = make_client()->send(post(server.url()));
    ASSERT_EQ(t->wait_headers(std::nullopt, nullptr), HttpTransfer::Wait::ready);
    EXPECT_EQ(read_body_text(*t, 1000, std::nullopt, nullptr), std::string(1000, 'x'));
}

TEST(HttpClient, CancellationEndsAStalledTransferAtOnce) {
    ScriptedModelServer server;
    auto reply = ScriptedReply::sse_raw({": keep-alive\n\n"});
    reply.stall_after_chunks = true;
    server.push(reply);
    auto t = make_client()->send(post(server.url()));
    ASSERT_EQ(t->wait_headers(std::nullopt, nullptr), HttpTransfer::Wait::ready);
    CancelToken token;
    std::thread canceller([&] {
        std::this_thread::sleep_for(50ms);
        token.cancel();
    });
    Kind last{};
    drain(*t, &last, &token);
    canceller.join();
    EXPECT_EQ(last, Kind::cancelled);

    CancelToken early;
    early.cancel();
    ScriptedReply stall;
    stall.stall_before_headers = true;
    server.push(stall);
    auto t2 = make_client()->send(post(server.url()));
    EXPECT_EQ(t2->wait_headers(std::nullopt, &early), HttpTransfer::Wait::cancelled);
}

TEST(HttpClient, ACutBodyIsAReadErrorOfADroppedConnection) {
    ScriptedModelServer server;
    auto reply = ScriptedReply::chat_sse({"partial"});
    reply.chunks.resize(1);
    reply.cut_after_chunks = ScriptedReply::Cut::close;
    server.push(reply);
    auto t = make_client()->send(post(server.url()));
    ASSERT_EQ(t->wait_headers(std::nullopt, nullptr), HttpTransfer::Wait::ready);
    Kind last{};
    auto chunks = drain(*t, &last);
    EXPECT_EQ(chunks.size(), 1u);
    ASSERT_EQ(last, Kind::failed);
    ASSERT_TRUE(t->error());
    EXPECT_TRUE(retry::is_connection_dropped(*t->error())) << t->error()->chain_text();
    EXPECT_EQ(retry::stream_error_code(*t->error()), "stream_transport_interrupted");
}

TEST(HttpClient, RedirectsToAnotherHostDropCredentials) {
    ScriptedModelServer target;
    target.push(ScriptedReply::json(200, "{}"));
    ScriptedModelServer origin;
    // 127.0.0.1 and localhost are different origins.
    origin.push(ScriptedReply::redirect(307, "http://localhost:" + std::to_string(target.port()) + "/v1/next"));
    auto t = make_client()->send(post(origin.url(), {{"authorization", "Bearer sk-secret"},
                                                     {"x-api-key", "sk-secret"},
                                                     {"content-type", "application/json"}}));
    ASSERT_EQ(t->wait_headers(std::chrono::steady_clock::now() + 5s, nullptr), HttpTransfer::Wait::ready);
    EXPECT_EQ(t->status(), 200);
    auto reqs = target.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].target, "/v1/next");
    EXPECT_EQ(reqs[0].method, "POST");  // 307 keeps the method and the body
    EXPECT_EQ(reqs[0].body, R"({"model":"m"})");
    EXPECT_FALSE(reqs[0].header("authorization"));
    EXPECT_FALSE(reqs[0].header("x-api-key"));
    EXPECT_EQ(reqs[0].header("content-type"), "application/json");
}

TEST(HttpClient, SameOriginRedirectsKeepCredentialsAndNoRedirectsAnswersTheRedirect) {
    ScriptedModelServer server;
    server.push(ScriptedReply::redirect(308, "/v1/moved"));
    server.push(ScriptedReply::json(200, "{}"));
    auto t = make_client()->send(post(server.url(), {{"authorization", "Bearer k"}}));
    ASSERT_EQ(t->wait_headers(std::nullopt, nullptr), HttpTransfer::Wait::ready);
    EXPECT_EQ(t->status(), 200);
    EXPECT_EQ(server.requests().at(1).header("authorization"), "Bearer k");

    HttpClientFactory no_redirects;
    no_redirects.no_redirects = true;
    server.push(ScriptedReply::redirect(302, "/elsewhere"));
    auto t2 = make_client(no_redirects)->send(post(server.url()));
    ASSERT_EQ(t2->wait_headers(std::nullopt, nullptr), HttpTransfer::Wait::ready);
    EXPECT_EQ(t2->status(), 302);
    EXPECT_EQ(server.requests().size(), 3u);
}

TEST(HttpClient, ConnectionRefusedIsATransientConnectFailure) {
    auto t = make_client()->send(post("http://127.0.0.1:" + std::to_string(test_peers::unused_loopback_port()) + "/v1"));
    ASSERT_EQ(t->wait_headers(std::chrono::steady_clock::now() + 5s, nullptr), HttpTransfer::Wait::failed);
    ASSERT_TRUE(t->error());
    EXPECT_EQ(t->error()->kind, SendError::Kind::connect);
    EXPECT_TRUE(retry::is_transient_send_error(*t->error()));
}

TEST(HttpClientTls, TrustsTheCertificateFileAndCapsAtTls12) {
    ScriptedModelServer server(test_peers::ServerOptions{.tls = true});
    auto trusted = test::env_of({{"SSL_CERT_FILE", server.ca_file()}});
    auto capped_env = test::env_of({{"SSL_CERT_FILE", server.ca_file()}, {"QUORVEL_TLS_MAX", "TLSv1.2"}});
    HttpClientFactory with_roots;
    with_roots.env = &trusted;
    HttpClientFactory env_capped;
    env_capped.env = &capped_env;
    HttpClientFactory skip;
    skip.skip_tls_verify = true;

    struct Case {
        HttpClientFactory factory;
        bool tls12;
        std::string version;
    } cases[] = {
        {with_roots, false, "TLSv1.3"},
        {with_roots, true, "TLSv1.2"},
        {env_capped, false, "TLSv1.2"},
        {skip, false, "TLSv1.3"},
    };
    for (auto& c : cases) {
        server.push(ScriptedReply::json(200, "{}"));
        auto t = make_client(c.factory, c.tls12)->send(post(server.url()));
        ASSERT_EQ(t->wait_headers(std::chrono::steady_clock::now() + 5s, nullptr), HttpTransfer::Wait::ready)
            << (t->error() ? t->error()->chain_text() : "");
        EXPECT_EQ(server.requests().back().tls_version, c.version);
    }

    // Without the certificate file the self-signed server is refused.
    auto t = make_client()->send(post(server.url()));
    ASSERT_EQ(t->wait_headers(std::chrono::steady_clock::now() + 5s, nullptr), HttpTransfer::Wait::failed);
    EXPECT_EQ(t->error()->kind, SendError::Kind::connect) << t->error()->chain_text();
}

TEST(CustomHeaders, ReplaceThenAddAndRefuseLineBreaks) {
    HeaderList base = {{"content-type", "application/json"}, {"authorization", "Bearer k"}};
    auto applied = build_custom_headers(base, {{"Content-Type", "application/vnd.x+json"}, {"x-tag", "a"}, {"X-Tag", "b"}});
    ASSERT_TRUE(std::holds_alternative<HeaderList>(applied));
    HeaderList want = {{"authorization", "Bearer k"}, {"Content-Type", "application/vnd.x+json"}, {"x-tag", "a"}, {"X-Tag", "b"}};
    EXPECT_EQ(std::get<HeaderList>(applied), want);

    for (HeaderList bad : {HeaderList{{"x-evil", "a\r\nInjected: 1"}}, HeaderList{{"bad name", "v"}}, HeaderList{{"", "v"}}}) {
        auto refused = build_custom_headers(base, bad);
        ASSERT_TRUE(std::holds_alternative<ProviderError>(refused));
        EXPECT_EQ(std::get<ProviderError>(refused).message, "Invalid custom HTTP header");
    }
}

TEST(ClientFactory, RefusesUnusableRouteProxies) {
    HttpClientFactory f;
    f.env = &empty_env();
    ProxyRoute route;
    route.https = "ftp://proxy:21";
    auto built = f.build(false, route);
    ASSERT_TRUE(std::holds_alternative<ProviderError>(built));
    EXPECT_EQ(std::get<ProviderError>(built).message, "invalid follow-system proxy configuration");
    EXPECT_FALSE(std::get<ProviderError>(built).retryable);
}

TEST(ClientFactory, AnUnreadableCertificateFileIsLoggedAndIgnored) {
    test::LogCapture logs;
    auto env = test::env_of({{"SSL_CERT_FILE", "/nonexistent/ca.pem"}});
    HttpClientFactory f;
    f.env = &env;
    EXPECT_TRUE(std::holds_alternative<HttpClientPtr>(f.build(false, std::nullopt)));
    auto records = logs.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_NE(records[0].message.find("built-in root set only"), std::string::npos);
}

TEST(Proxy, RequestsTravelThroughARealProxyFromTheEnvironment) {
    test_peers::LocalProxy proxy;
    if (!proxy.available()) GTEST_SKIP() << "tinyproxy is not installed";
    ScriptedModelServer server;
    server.push(ScriptedReply::chat_sse({"via proxy"}));
    auto env = test::env_of({{"http_proxy", proxy.url()}});
    HttpClientFactory f;
    f.env = &env;
    auto t = make_client(f)->send(post(server.url()));
    ASSERT_EQ(t->wait_headers(std::chrono::steady_clock::now() + 5s, nullptr), HttpTransfer::Wait::ready);
    EXPECT_EQ(t->status(), 200);
    std::string body;
    for (auto& c : drain(*t)) body += c;
    EXPECT_NE(body.find("via proxy"), std::string::npos);
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_TRUE(server.requests()[0].header("via")) << "the proxy adds a Via header";

    // The no_proxy mode ignores the environment's proxy.
    auto off = test::env_of({{"http_proxy", proxy.url()}, {"QUORVEL_PROXY_MODE", "no_proxy"}});
    HttpClientFactory direct;
    direct.env = &off;
    server.push(ScriptedReply::json(200, "{}"));
    auto t2 = make_client(direct)->send(post(server.url()));
    ASSERT_EQ(t2->wait_headers(std::chrono::steady_clock::now() + 5s, nullptr), HttpTransfer::Wait::ready);
    EXPECT_FALSE(server.requests().at(1).header("via"));
}

TEST(Proxy, NoProxyHostsAreReachedDirectly) {
    ScriptedModelServer server;
    server.push(ScriptedReply::json(200, "{}"));
    const std::string dead = "http://127.0.0.1:" + std::to_string(test_peers::unused_loopback_port());
    auto env = test::env_of({{"http_proxy", dead}, {"no_proxy", "localhost,127.0.0.1"}});
    HttpClientFactory f;
    f.env = &env;
    auto t = make_client(f)->send(post(server.url()));
    EXPECT_EQ(t->wait_headers(std::chrono::steady_clock::now() + 5s, nullptr), HttpTransfer::Wait::ready);

    // The same through a route, with socks5h accepted as a scheme.
    server.push(ScriptedReply::json(200, "{}"));
    ProxyRoute route{"socks5h://127.0.0.1:1", "socks5h://127.0.0.1:1", "127.0.0.1"};
    auto t2 = make_client({}, false, route)->send(post(server.url()));
    EXPECT_EQ(t2->wait_headers(std::chrono::steady_clock::now() + 5s, nullptr), HttpTransfer::Wait::ready);
}

// The route refresh is a task: run it on a runtime of its own.
std::variant<HttpClientPtr, ProviderError> refresh_now(HttpClientHolder& holder) {
    async::Runtime runtime{async::RuntimeOptions{.worker_threads = 2}};
    return runtime.block_on(refresh_route(holder));
}

TEST(Proxy, FollowSystemBypassesADeadLocalProxyAndUsesItWhenItReturns) {
    test::LogCapture logs;
    ScriptedModelServer server;
    const std::uint16_t dead_port = test_peers::unused_loopback_port();
    std::optional<ProxyRoute> system_route = ProxyRoute{"http://127.0.0.1:" + std::to_string(dead_port), std::nullopt, std::nullopt};
    std::mutex m;
    auto env = test::env_of({{"QUORVEL_PROXY_MODE", "follow_system"}});
    HttpClientHolder::Options opts;
    opts.env = &env;
    opts.query = [&]() -> std::variant<ProxyRoute, ProxyQueryError> {
        std::lock_guard lock(m);
        return *system_route;
    };
    auto created = HttpClientHolder::create(opts);
    auto holder = std::get<std::shared_ptr<HttpClientHolder>>(created);

    auto refreshed = refresh_now(*holder);
    ASSERT_TRUE(std::holds_alternative<HttpClientPtr>(refreshed));
    ASSERT_TRUE(holder->route());
    EXPECT_FALSE(holder->route()->http);
    EXPECT_EQ(logs.with_message("代理路由已更新，正在直连（本地代理恢复后会自动重新使用）").size(), 1u);
    server.push(ScriptedReply::json(200, "{}"));
    auto t = std::get<HttpClientPtr>(refreshed)->send(post(server.url()));
    ASSERT_EQ(t->wait_headers(std::chrono::steady_clock::now() + 5s, nullptr), HttpTransfer::Wait::ready);

    // Unchanged route: same client, no new notice.
    auto again = refresh_now(*holder);
    EXPECT_EQ(std::get<HttpClientPtr>(again), std::get<HttpClientPtr>(refreshed));

    test_peers::LocalProxy proxy;
    if (!proxy.available()) GTEST_SKIP() << "tinyproxy is not installed";
    {
        std::lock_guard lock(m);
        system_route = ProxyRoute{proxy.url(), std::nullopt, std::nullopt};
    }
    auto with_proxy = refresh_now(*holder);
    ASSERT_TRUE(std::holds_alternative<HttpClientPtr>(with_proxy));
    EXPECT_EQ(logs.with_message("network proxy route refreshed; connection pool rebuilt").size(), 1u);
    server.push(ScriptedReply::json(200, "{}"));
    auto t2 = std::get<HttpClientPtr>(with_proxy)->send(post(server.url()));
    ASSERT_EQ(t2->wait_headers(std::chrono::steady_clock::now() + 5s, nullptr), HttpTransfer::Wait::ready);
    EXPECT_TRUE(server.requests().back().header("via"));
}

TEST(Proxy, RefreshTaskRules) {
    auto follow = test::env_of({{"QUORVEL_PROXY_MODE", "follow_system"}});
    auto default_mode = test::env_of({{"QUORVEL_PROXY_MODE", "default_proxy"}});
    bool queried = false;
    SystemProxyQuery query = [&]() -> std::variant<ProxyRoute, ProxyQueryError> {
        queried = true;
        return ProxyRoute{"remote.proxy.example:8080", "socks5://127.0.0.1", "localhost"};
    };
    // Not following the system: no query, no route.
    auto none = system_proxy::refresh_task(network_settings_for(&default_mode), query, 50ms);
    EXPECT_FALSE(std::get<std::optional<ProxyRoute>>(none));
    EXPECT_FALSE(queried);

    // The remote proxy is kept unprobed; the socks5 proxy without a port is probed on 1080 and dropped.
    auto route = std::get<std::optional<ProxyRoute>>(system_proxy::refresh_task(network_settings_for(&follow), query, 50ms));
    ASSERT_TRUE(route);
    EXPECT_EQ(route->http, "remote.proxy.example:8080");
    EXPECT_FALSE(route->https);
    EXPECT_EQ(route->no_proxy, "localhost");

    // Without a scheme a proxy is an http URL; localhost is the loopback address and is probed.
    const std::string dead = std::to_string(test_peers::unused_loopback_port());
    SystemProxyQuery bare = [&]() -> std::variant<ProxyRoute, ProxyQueryError> {
        return ProxyRoute{"127.0.0.1:" + dead, "localhost:" + dead, std::nullopt};
    };
    auto bare_route = std::get<std::optional<ProxyRoute>>(system_proxy::refresh_task(network_settings_for(&follow), bare, 50ms));
    ASSERT_TRUE(bare_route);
    EXPECT_FALSE(bare_route->http);
    EXPECT_FALSE(bare_route->https);

    SystemProxyQuery failing = []() -> std::variant<ProxyRoute, ProxyQueryError> { return ProxyQueryError{"", true}; };
    auto err = std::get<ProviderError>(system_proxy::refresh_task(network_settings_for(&follow), failing, 50ms));
    EXPECT_EQ(err.message, "could not refresh system proxy settings: OS proxy query failed. Check system proxy settings or use "
                           "/proxy to configure the intended proxy mode.");
    EXPECT_EQ(err.code, "system_proxy_refresh_failed");
    EXPECT_TRUE(err.retryable);
}

TEST(Proxy, ASlowSystemQueryTimesOut) {
    auto env = test::env_of({{"QUORVEL_PROXY_MODE", "follow_system"}});
    HttpClientHolder::Options opts;
    opts.env = &env;
    opts.refresh_timeout = 30ms;
    opts.query = []() -> std::variant<ProxyRoute, ProxyQueryError> {
        std::this_thread::sleep_for(300ms);
        return ProxyRoute{};
    };
    auto holder = std::get<std::shared_ptr<HttpClientHolder>>(HttpClientHolder::create(opts));
    auto r = refresh_now(*holder);
    ASSERT_TRUE(std::holds_alternative<ProviderError>(r));
    EXPECT_EQ(std::get<ProviderError>(r).message, "system proxy refresh timed out");
    EXPECT_TRUE(std::get<ProviderError>(r).retryable);
}

}  // namespace
}  // namespace quorvel::capabilities::provider
