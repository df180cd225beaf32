// Tests of opening requests: retries, Retry-After, budgets, pool rebuilds, classification, redaction.
#include "capabilities/provider/retry.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <atomic>
#include <thread>

#include "base/async/runtime.hpp"
#include "base/async/timer.hpp"

#include "base/build_info.hpp"
#include "capabilities/provider/text_msg.hpp"
#include "config/system_proxy.hpp"
#include "peers/local_proxy.hpp"
#include "peers/scripted_model_server.hpp"
#include "support.hpp"

namespace quorvel::capabilities::provider {
namespace {

using namespace std::chrono_literals;
using test_peers::ScriptedModelServer;
using test_peers::ScriptedReply;

// The opening is a task: run it on a runtime of its own, as a provider's caller would.
std::variant<OpenResponse, ProviderError> open_blocking(const OpenRequest& req) {
    // Each call gets its own two-worker runtime, which is gone again when the call returns, so no
    // task state passes between openings. The request is only referenced: block_on returns after
    // the task has finished, so it must merely outlive this call.
    async::Runtime runtime{async::RuntimeOptions{.worker_threads = 2}};
    return runtime.block_on(open_with_retry(req));
}

// googletest builds a new fixture for each test, so scripted replies, recorded sleeps and captured
// logs start empty. env_, clock_ and server_ are declared before req_, which points at the first
// two, so they are destroyed after it.
class OpenWithRetry : public ::testing::Test {
protected:
    void SetUp() override {
        // Several tests compare English message texts, so the language is fixed here and not taken
        // from the machine.
        i18n::set_ui_language(i18n::UiLanguage::English);
        HttpClientHolder::Options opts;
        // An empty environment keeps proxy variables of the machine running the tests from
        // steering these loopback requests elsewhere.
        opts.env = &env_;
        holder_ = std::get<std::shared_ptr<HttpClientHolder>>(HttpClientHolder::create(opts));
        req_.client = holder_;
        req_.url = server_.url();
        req_.body = R"({"model":"m","stream":true})";
        req_.api_key = "sk-test-0123456789";
        req_.clock = &clock_;
        req_.env = &env_;
        // The header timeout also sets the retry budget, which is twice as long: 5 s here gives 10
        // s, enough for the 7 s Retry-After used below.
        req_.header_timeout = 5s;
    }

    std::variant<OpenResponse, ProviderError> open() { return open_blocking(req_); }
    // When the opening unexpectedly succeeds, this records a failure and returns an empty error,
    // so the test goes on to its own checks and std::get does not throw.
    ProviderError open_error() {
        auto r = open();
        EXPECT_TRUE(std::holds_alternative<ProviderError>(r));
        return std::holds_alternative<ProviderError>(r) ? std::get<ProviderError>(r) : ProviderError{};
    }

    EnvSnapshot env_ = EnvSnapshot::from_map({});
    test::RecordingClock clock_;
    ScriptedModelServer server_;
    std::shared_ptr<HttpClientHolder> holder_;
    OpenRequest req_;
    test::LogCapture logs_;
};

// The default policy allows 3 attempts, so two failing replies use up both retries and the third
// request is the last one allowed. Each failure costs one sleep.
TEST_F(OpenWithRetry, RetriesRetryableStatusesThenStreams) {
    server_.push(ScriptedReply::json(503, R"({"error":{"message":"busy"}})"));
    server_.push(ScriptedReply::json(502, "bad gateway"));
    server_.push(ScriptedReply::chat_sse({"ok"}));
    auto r = open();
    ASSERT_TRUE(std::holds_alternative<OpenResponse>(r)) << std::get<ProviderError>(r).message;
    auto& resp = std::get<OpenResponse>(r);
    EXPECT_EQ(resp.status, 200);
    // The body is read only now, after the opening has returned, so finding the end marker shows
    // that the transfer handed over can still be read to its end.
    std::string body = read_body_text(*resp.transfer, 1 << 20, std::nullopt, nullptr);
    EXPECT_NE(body.find("[DONE]"), std::string::npos);
    EXPECT_EQ(clock_.sleeps().size(), 2u);

    auto reqs = server_.requests();
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(reqs[0].header("authorization"), "Bearer sk-test-0123456789");
    EXPECT_EQ(reqs[0].header("content-type"), "application/json");
    // No session id was set on the request, so the header must be absent altogether. The next test
    // sets one and sees it sent.
    EXPECT_FALSE(reqs[0].header("x-quorvel-session-id"));
    // Failed attempts log their response headers too: 503, 502 and 200 make three entries.
    EXPECT_EQ(logs_.with_message("provider response headers received").size(), 3u);
}

TEST_F(OpenWithRetry, SingleAttemptReturnsA503AtOnceAsRetryable) {
    // With one attempt the opening may not retry, yet the error is still marked retryable: the
    // flag describes the failure, not what this call did about it.
    req_.policy.max_attempts = 1;
    req_.session_id = "sess-1";
    server_.push(ScriptedReply::json(503, R"({"error":{"message":"busy","type":"overloaded"}})"));
    ProviderError e = open_error();
    // The error type appears in brackets before the server's message and is also what the error
    // code is taken from.
    EXPECT_EQ(e.message, "HTTP 503: [overloaded] busy");
    EXPECT_EQ(e.http_status, 503);
    EXPECT_TRUE(e.retryable);
    EXPECT_EQ(e.code, "overloaded");
    EXPECT_TRUE(clock_.sleeps().empty());
    EXPECT_EQ(server_.requests().at(0).header("x-quorvel-session-id"), "sess-1");
}

TEST_F(OpenWithRetry, RateLimitsHonourRetryAfterOrGoBackToTheCaller) {
    auto limited = [](std::string retry_after) {
        auto r = ScriptedReply::json(429, R"({"error":{"message":"slow down"}})");
        if (!retry_after.empty()) r.headers.emplace_back("Retry-After", retry_after);
        return r;
    };
    server_.push(limited("7"));
    server_.push(limited("Wed, 21 Oct 2015 07:28:00 GMT"));  // in the past: at once
    server_.push(ScriptedReply::chat_sse({"x"}));
    ASSERT_TRUE(std::holds_alternative<OpenResponse>(open()));
    // A date in the past still counts as an answer from the server: it gives a recorded sleep of 0
    // ms, where a missing header would give a backoff of at least 375 ms.
    EXPECT_EQ(clock_.sleeps(), (std::vector<std::chrono::milliseconds>{7000ms, 0ms}));

    req_.caller_handles_rate_limit = true;
    server_.push(limited("12"));
    ProviderError e = open_error();
    EXPECT_EQ(e.http_status, 429);
    EXPECT_EQ(e.retry_after_ms, 12000u);
    EXPECT_TRUE(e.retryable);
    // The clock is shared with the first opening, so the two sleeps are the earlier ones and the
    // 12 s delay was handed back without waiting.
    EXPECT_EQ(clock_.sleeps().size(), 2u);
}

// A 429 is waited for only when its delay fits the opening's budget and attempts are left; otherwise
// it goes back at once with its status and delay, so the caller's rate-limit handling sees it.
TEST_F(OpenWithRetry, RateLimitTable) {
    // Each row scripts a 429 followed by a success and states how many requests must arrive. Two
    // means the delay was waited for and the retry streamed; one means the 429 went back to the
    // caller.
    struct Case {
        const char* name;
        std::string retry_after;  // empty: no header
        bool caller_handles = false;
        std::uint32_t max_attempts = 3;
        std::size_t want_requests;
        std::vector<std::chrono::milliseconds> want_sleeps;  // empty with nullopt below: backoff
        bool backoff_sleep = false;
        // Given in whole seconds, while the error holds milliseconds. The row with 9999999999
        // expects the one-year cap, 365 * 24 * 3600 = 31536000 s. The row with a date holds a 0
        // that is not compared, as its real delay depends on the current day.
        std::optional<std::uint64_t> want_retry_after;  // of the error; none when the retry succeeds
    } cases[] = {
        {"fits the budget: waited for", "7", false, 3, 2, {7000ms}, false, std::nullopt},
        {"no delay: backoff", "", false, 3, 2, {}, true, std::nullopt},
        {"beyond the budget: returned at once", "30", false, 3, 1, {}, false, 30},
        {"date beyond the budget: returned at once", "Fri, 31 Dec 2100 23:59:59 GMT", false, 3, 1, {}, false, 0},
        {"absurdly far: returned at once", "9999999999", false, 3, 1, {}, false, 365 * 24 * 3600},
        {"the caller handles it", "2", true, 3, 1, {}, false, 2},
        {"no attempts left", "2", false, 1, 1, {}, false, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A row that gives up leaves its second reply unused. With a shared server the next row
        // would receive that leftover first, so every row has its own server and clock.
        ScriptedModelServer server;
        test::RecordingClock clock;
        req_.url = server.url();
        req_.clock = &clock;
        req_.header_timeout = 5s;  // a budget of 10 s
        req_.caller_handles_rate_limit = c.caller_handles;
        // The policy is set again for every row because the attempt limit differs. The 500 ms base
        // is what the backoff bounds below are worked out from.
        req_.policy = RetryPolicy{500ms, 8000ms, c.max_attempts};
        auto limited = ScriptedReply::json(429, R"({"error":{"message":"slow down"}})");
        if (!c.retry_after.empty()) limited.headers.emplace_back("Retry-After", c.retry_after);
        server.push(limited);
        // The success is queued even for rows that must not retry, so a wrong retry shows up as a
        // second request and a stream in place of the error.
        server.push(ScriptedReply::chat_sse({"ok"}));
        auto r = open();
        EXPECT_EQ(server.requests().size(), c.want_requests);
        if (c.backoff_sleep) {
            ASSERT_EQ(clock.sleeps().size(), 1u);
            // The first backoff is the 500 ms base with a quarter of jitter either way: 375 ms to
            // 625 ms.
            EXPECT_GE(clock.sleeps()[0], 375ms);
            EXPECT_LE(clock.sleeps()[0], 625ms);
        } else {
            EXPECT_EQ(clock.sleeps(), c.want_sleeps);
        }
        if (c.want_requests == 2) {
            EXPECT_TRUE(std::holds_alternative<OpenResponse>(r));
            continue;
        }
        ASSERT_TRUE(std::holds_alternative<ProviderError>(r));
        const auto& e = std::get<ProviderError>(r);
        EXPECT_EQ(e.http_status, 429);
        EXPECT_TRUE(e.retryable);
        if (c.retry_after.starts_with("Fri")) {
            EXPECT_GT(e.retry_after_ms.value_or(0), 10000u);  // far in the future, whatever today is
        } else {
            ASSERT_TRUE(e.retry_after_ms);
            // Dividing drops the milliseconds, so a header of 30, stored as 30000 ms, compares
            // equal to 30.
            EXPECT_EQ(*e.retry_after_ms / 1000, c.want_retry_after);
        }
        EXPECT_EQ(e.message, "HTTP 429: slow down");
    }
}

// Credentials a server echoes back, in any header the request carried them in, never reach a message.
TEST_F(OpenWithRetry, EchoedCredentialHeadersAreRedacted) {
    req_.policy.max_attempts = 1;
    // Redaction goes by the values sent, not by header names: x-team does not sound secret, yet
    // its value is removed as well. The two-letter value stays, since cutting it out would damage
    // ordinary text.
    req_.custom_headers = {{"x-api-key", "xk-custom-secret-42"}, {"x-team", "platform-team-7"}, {"x-flag", "on"}};
    server_.push(ScriptedReply::json(
        401, R"j({"error":{"message":"key xk-custom-secret-42 of team platform-team-7 refused (flag on)"}})j"));
    ProviderError e = open_error();
    EXPECT_EQ(e.message.find("xk-custom-secret-42"), std::string::npos) << e.message;
    EXPECT_EQ(e.message.find("platform-team-7"), std::string::npos) << e.message;
    EXPECT_NE(e.message.find("(flag on)"), std::string::npos) << "short values are ordinary words: " << e.message;
    // The header itself must go out unchanged; redaction applies to messages and logs, not to the
    // request.
    EXPECT_EQ(server_.requests().at(0).header("x-api-key"), "xk-custom-secret-42");
    EXPECT_EQ(logs_.all_text().find("xk-custom-secret-42"), std::string::npos);
}

// A server may echo only the credential of an "Authorization: <scheme> <credential>" header.
TEST_F(OpenWithRetry, AnEchoedCredentialWithoutItsSchemeIsRedacted) {
    req_.policy.max_attempts = 1;
    // Both values begin with the same word. The Authorization value is also matched by the part
    // after its scheme, while the title is not split, so its last two words may still appear in a
    // message.
    req_.custom_headers = {{"Authorization", "Basic dXPvrjmhM5NsYBI="}, {"X-Title", "Basic Tooling Name"}};
    server_.push(ScriptedReply::json(401, R"({"error":{"message":"credentials dXNlcjpzM2NyZXQ= refused for Tooling Name"}})"));
    ProviderError e = open_error();
    EXPECT_EQ(e.message.find("dXPvrjmhM5NsYBI="), std::string::npos) << e.message;
    EXPECT_NE(e.message.find("Tooling Name"), std::string::npos) << "only credential headers are split: " << e.message;
    EXPECT_EQ(logs_.all_text().find("dXPvrjmhM5NsYBI="), std::string::npos);
    // The set of secrets is computed from the request alone, without an opening, and must hold the
    // bare credential as well.
    EXPECT_TRUE(request_secrets(req_).contains("dXPvrjmhM5NsYBI=")) << "the stream's errors are redacted with these";
}

// A key pasted with its line break, or a decorator's value, must not write headers of its own.
TEST_F(OpenWithRetry, LineBreaksInKeysAndDecoratedHeadersAreRefusedBeforeSending) {
    struct Case {
        const char* name;
        std::string api_key;
        std::string decorated;  // empty: no decorator
    } cases[] = {
        {"key with CRLF", "sk-test-0123456789\r\nX-Injected: yes", ""},
        {"key with LF", "sk-test-0123456789\nX-Injected: yes", ""},
        {"decorated value with CRLF", "sk-test-0123456789", "v1\r\nX-Injected: yes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedModelServer server;
        // A success is waiting, so a request that slipped through would make the opening succeed
        // and fail the checks below.
        server.push(ScriptedReply::chat_sse({"ok"}));
        // Working on a copy keeps one row's decorator from being applied in the next row.
        OpenRequest req = req_;
        req.url = server.url();
        req.api_key = c.api_key;
        if (!c.decorated.empty())
            req.decorate_headers = [v = c.decorated](HeaderList& h) { h.emplace_back("x-api-version", v); };
        auto r = open_blocking(req);
        ASSERT_TRUE(std::holds_alternative<ProviderError>(r));
        const ProviderError& e = std::get<ProviderError>(r);
        EXPECT_EQ(e.code, "invalid_header");
        // The same bytes would be refused again on every attempt, so a retry could not help.
        EXPECT_FALSE(e.retryable);
        // The refused value contains the key, so an error that quoted the offending header would
        // leak it.
        EXPECT_EQ(e.message.find("sk-test-0123456789"), std::string::npos) << e.message;
        EXPECT_TRUE(server.requests().empty());
    }
}

// The first stall uses 150 ms of the 300 ms budget, is logged as a header timeout and rebuilds the
// pool. What remains then runs out during a later attempt, which is reported as an exhausted
// budget and not as a second header timeout. That is why each log entry is expected exactly once.
TEST_F(OpenWithRetry, SilentTimeoutsRebuildThePoolOnceThenTheBudgetEndsTheOpening) {
    req_.header_timeout = 150ms;  // stands for 90 s; the budget is twice that
    // With zero backoff, only the stalled waits use up the budget, which keeps the sequence
    // predictable.
    req_.policy = RetryPolicy{0ms, 0ms, 3};
    for (int i = 0; i < 3; ++i) {
        ScriptedReply stall;
        stall.stall_before_headers = true;
        server_.push(stall);
    }
    ProviderError e = open_error();
    // The message counts whole seconds, so a budget of 300 ms reads as 0s. The log field further
    // down keeps the milliseconds.
    EXPECT_EQ(e.message, "等待响应头超时：连接恢复与重试总等待已达到 0s，请稍后重试");
    EXPECT_EQ(e.code, "open_timeout");
    // Once the budget is spent the error is final. The single-attempt timeout in the next test has
    // the same code but stays retryable, so callers must look at the flag and not at the code
    // alone.
    EXPECT_FALSE(e.retryable);
    EXPECT_EQ(logs_.with_message("provider response headers timed out").size(), 1u);
    auto rebuilt = logs_.with_message("provider connection pool rebuilt");
    ASSERT_EQ(rebuilt.size(), 1u);
    EXPECT_EQ(rebuilt[0].field("reason"), "silent_timeout");
    auto exhausted = logs_.with_message("provider open retry budget exhausted");
    ASSERT_EQ(exhausted.size(), 1u);
    EXPECT_EQ(exhausted[0].field("budget_ms"), "300");
    EXPECT_EQ(exhausted[0].target, "quorvel_capabilities::provider::retry");
}

TEST_F(OpenWithRetry, ASingleAttemptTimeoutGivesTheFirstByteMessage) {
    // A little over one second, so that the message, which cuts to whole seconds, shows 1s and not
    // 0s. The server's 3 s delay is well past it.
    req_.header_timeout = 1100ms;
    req_.policy.max_attempts = 1;
    ScriptedReply slow;
    slow.header_delay = 3s;
    server_.push(slow);
    ProviderError e = open_error();
    EXPECT_EQ(e.message, "open failed: 等待首字节超过 1s(网关无响应)");
    EXPECT_EQ(e.code, "open_timeout");
    EXPECT_TRUE(e.retryable);
}

TEST_F(OpenWithRetry, NotFoundStatusesExplainTheAddressOrTheModel) {
    req_.policy.max_attempts = 1;
    // The path has no version part, which is what the address advice looks for: it drops
    // /chat/completions and suggests the remaining /api with /v1 added.
    req_.url = server_.url("/api/chat/completions");
    server_.push(ScriptedReply::json(404, R"({"error":{"message":"No Endpoints Found for this model"}})"));
    ProviderError model = open_error();
    // rfind with position 0 can match only at the start, so this is a prefix test. The server's
    // wording is matched without regard to case: the reply above capitalises it.
    EXPECT_EQ(model.message.rfind("This model cannot be used right now (HTTP 404)", 0), 0u) << model.message;
    EXPECT_NE(model.message.find(" The server said: No Endpoints Found"), std::string::npos);

    server_.push(ScriptedReply::text(404, "nothing here"));
    ProviderError address = open_error();
    // The port is known only at run time, so the expected address is put together here.
    const std::string base = "http://127.0.0.1:" + std::to_string(server_.port());
    EXPECT_EQ(address.message, "The request address does not exist (HTTP 404): POST " + base +
                                   "/api/chat/completions. The base_url is most likely wrong, usually missing its version "
                                   "path (such as /v1 or /v4) — try " + base +
                                   "/api/v1; check this provider's base_url. The server said: nothing here");
    EXPECT_FALSE(address.retryable);

    // A model missing only under the account's data policy is no endpoint problem: the plain status text.
    server_.push(ScriptedReply::json(404, R"({"error":{"message":"No endpoints found matching your data policy"}})"));
    EXPECT_EQ(open_error().message, "HTTP 404: No endpoints found matching your data policy");
}

TEST_F(OpenWithRetry, ErrorBodiesNeverShowTheApiKey) {
    req_.policy.max_attempts = 1;
    server_.push(ScriptedReply::json(401, R"({"error":{"message":"Incorrect API key provided: sk-test-0123456789"}})"));
    ProviderError e = open_error();
    EXPECT_EQ(e.message.find("sk-test-0123456789"), std::string::npos) << e.message;
    // The key is replaced by a marker and the rest of the message is kept, so the user still sees
    // why the server refused.
    EXPECT_NE(e.message.find("<redacted>"), std::string::npos);
    EXPECT_EQ(logs_.all_text().find("sk-test-0123456789"), std::string::npos);
}

TEST_F(OpenWithRetry, ConnectFailuresAreRetriedThenReported) {
    // Nothing listens on this port, so every connection attempt fails before any HTTP exchange.
    // The error therefore has no status, and three attempts leave two sleeps between them.
    req_.url = "http://127.0.0.1:" + std::to_string(test_peers::unused_loopback_port()) + "/v1/chat/completions";
    ProviderError e = open_error();
    EXPECT_EQ(e.message.rfind("open failed: ", 0), 0u) << e.message;
    EXPECT_TRUE(e.retryable);
    EXPECT_FALSE(e.http_status);
    EXPECT_EQ(clock_.sleeps().size(), 2u);
}

TEST_F(OpenWithRetry, AnUnreachableProxyIsNamedWithoutItsCredentials) {
    auto env = EnvSnapshot::from_map(
        {{"http_proxy", "http://u:pw@127.0.0.1:" + std::to_string(test_peers::unused_loopback_port())}});
    HttpClientHolder::Options opts;
    opts.env = &env;
    // The client made in SetUp was built from an empty environment, so a new one is needed to pick
    // up the proxy.
    req_.client = std::get<std::shared_ptr<HttpClientHolder>>(HttpClientHolder::create(opts));
    req_.env = &env;
    req_.policy.max_attempts = 1;
    ProviderError e = open_error();
    EXPECT_NE(e.message.find("详情: 无法连接到"), std::string::npos) << e.message;
    EXPECT_EQ(e.message.find("pw"), std::string::npos) << e.message;
}

TEST_F(OpenWithRetry, CancellationEndsABackoffSleepAtOnce) {
    req_.clock = nullptr;  // the real clock: the sleep is a real wait
    req_.header_timeout = 60s;  // the budget holds the 60 s wait
    CancelToken token;
    req_.cancel = token;
    auto r = ScriptedReply::json(429, "{}");
    r.headers.emplace_back("Retry-After", "60");
    server_.push(r);
    // Waiting for the request to arrive and then 50 ms more gives the opening time to read the 429
    // and start its 60 s sleep, so the cancel lands in that sleep and not in the request.
    std::thread canceller([&] {
        while (server_.requests().empty()) std::this_thread::sleep_for(5ms);
        std::this_thread::sleep_for(50ms);
        token.cancel();
    });
    ProviderError e = open_error();
    // The thread must be joined before it goes out of scope, since destroying a joinable
    // std::thread ends the program.
    canceller.join();
    EXPECT_EQ(e.code, "cancelled");
}

// A gateway that numbers its tokens, so a request seen by the server tells which call to sign
// produced it. Refreshing succeeds at once and is only counted.
class FakeGateway : public GatewayAuth {
public:
    std::variant<SignedRequest, AuthFailure> sign(const std::string&) override {
        ++signs;
        return SignedRequest{"tok-" + std::to_string(signs), {{"x-signature", "sig"}}};
    }
    async::Task<std::variant<bool, AuthFailure>> refresh() override {
        ++refreshes;
        co_return true;
    }
    int signs = 0;
    int refreshes = 0;
};

// The first 401 leads to a refresh, a new signature and an immediate replay. The second 401 ends
// the opening, so a gateway that keeps refusing cannot cause a loop of refreshes.
TEST_F(OpenWithRetry, AGatewayRequestRefusedTwiceRefreshesOnceThenExpires) {
    auto gateway = std::make_shared<FakeGateway>();
    req_.gateway_auth = gateway;
    req_.custom_headers = {{"x-custom", "ignored for gateway requests"}};
    server_.push(ScriptedReply::json(401, "{}"));
    server_.push(ScriptedReply::json(401, "{}"));
    ProviderError e = open_error();
    EXPECT_EQ(e.code, "authentication_expired");
    EXPECT_EQ(e.http_status, 401);
    EXPECT_EQ(e.message, "Authentication expired — please run /login to sign in again");
    EXPECT_EQ(gateway->refreshes, 1);
    // The replay after a refresh is not a backoff retry, so it does not sleep.
    EXPECT_TRUE(clock_.sleeps().empty());
    auto reqs = server_.requests();
    ASSERT_EQ(reqs.size(), 2u);
    // The second token proves that the replay was signed again after the refresh and did not reuse
    // the first signature.
    EXPECT_EQ(reqs[1].header("authorization"), "Bearer tok-2");
    EXPECT_EQ(reqs[1].header("x-signature"), "sig");
    EXPECT_FALSE(reqs[1].header("x-custom"));
}

// A credential refresh that does not answer.
class StalledGateway : public GatewayAuth {
public:
    std::variant<SignedRequest, AuthFailure> sign(const std::string&) override { return SignedRequest{"tok", {}}; }
    async::Task<std::variant<bool, AuthFailure>> refresh() override {
        entered = true;
        // The sleep gets a token of its own, so cancelling the request does not reach it directly:
        // the opening has to abandon the refresh. A sleep cut short comes back as an error, which
        // the next line records.
        Result<void> slept = co_await async::sleep_for(30s, async::CancelToken());
        abandoned = !slept;
        co_return true;
    }
    // Atomic because the refresh runs on the runtime while the canceller thread and the test read
    // these flags.
    std::atomic<bool> entered{false};
    std::atomic<bool> abandoned{false};
};

// The request's token ends the waits the opening does not own: the credential refresh and the
// system proxy refresh are abandoned at once, not waited out.
TEST_F(OpenWithRetry, TheTokenEndsTheCredentialAndProxyRefreshes) {
    for (const bool gateway_case : {true, false}) {
        SCOPED_TRACE(gateway_case ? "credential refresh" : "system proxy refresh");
        CancelToken token;
        OpenRequest req = req_;
        req.cancel = token;
        req.policy.max_attempts = 1;
        auto gateway = std::make_shared<StalledGateway>();
        // The query below copies these shared pointers, so its flags stay valid even if the query
        // is still running after the opening has given up on it.
        auto entered_query = std::make_shared<std::atomic<bool>>(false);
        auto release_query = std::make_shared<std::atomic<bool>>(false);
        const EnvSnapshot follow = test::env_of({{"QUORVEL_PROXY_MODE", "follow_system"}});
        if (gateway_case) {
            req.gateway_auth = gateway;
            server_.push(ScriptedReply::json(401, "{}"));
        } else {
            HttpClientHolder::Options opts;
            opts.env = &follow;
            // Long enough that a prompt end can come only from the token and not from the refresh
            // timing out by itself.
            opts.refresh_timeout = 30s;
            opts.query = [entered_query, release_query]() -> std::variant<ProxyRoute, ProxyQueryError> {
                *entered_query = true;
                while (!*release_query) std::this_thread::sleep_for(2ms);
                return ProxyRoute{};
            };
            req.client = std::get<std::shared_ptr<HttpClientHolder>>(HttpClientHolder::create(opts));
        }
        // Cancels only once the stalled step has really been entered: the credential refresh in
        // one round, the proxy query in the other. An earlier cancel could end the opening before
        // it reached the wait under test.
        std::thread canceller([&] {
            while (!gateway->entered && !*entered_query) std::this_thread::sleep_for(2ms);
            token.cancel();
        });
        {
            // The runtime is made here and not through open_blocking, so that the query can be
            // released while the runtime still exists and a spinning query can end. Joining comes
            // before the assertions because a failed ASSERT returns at once and would destroy a
            // joinable thread.
            async::Runtime runtime{async::RuntimeOptions{.worker_threads = 2}};
            auto r = runtime.block_on(open_with_retry(req));
            *release_query = true;
            canceller.join();
            ASSERT_TRUE(std::holds_alternative<ProviderError>(r));
            EXPECT_EQ(std::get<ProviderError>(r).code, "cancelled") << std::get<ProviderError>(r).message;
        }
        if (gateway_case) {
            // Read after the runtime's scope has closed, when its tasks can no longer be running.
            EXPECT_TRUE(gateway->abandoned);
            EXPECT_EQ(server_.requests().size(), 1u) << "no replay after the cancel";
        }
    }
}

TEST_F(OpenWithRetry, ARecoveryBudgetAllowsOnlyTheAuthenticationReplay) {
    // The budget holds one attempt and the take below uses it up. The 401 then asks for a replay,
    // finds nothing left and ends as exhausted. The error stays retryable, unlike the expired
    // authentication of the earlier test.
    req_.recovery_budget = kernel::RecoveryBudget(std::chrono::minutes(5), 1);
    req_.policy = effective_retry_policy(req_.policy, true);
    (void)req_.recovery_budget->take();  // the caller's own first attempt
    req_.gateway_auth = std::make_shared<FakeGateway>();
    server_.push(ScriptedReply::json(401, "{}"));
    ProviderError e = open_error();
    EXPECT_EQ(e.code, "request_recovery_exhausted");
    EXPECT_TRUE(e.retryable);
}

TEST_F(OpenWithRetry, WithARecoveryBudgetAConnectFailureIsReturnedAfterCappingAListedHost) {
    auto listed = EnvSnapshot::from_map({{"QUORVEL_TRUSTED_HOSTS", "127.0.0.1"}});
    const std::string url =
        "https://127.0.0.1:" + std::to_string(test_peers::unused_loopback_port()) + "/v1/chat/completions";
    // The learned fall-back is shared by the whole process, so another test may already have set
    // it. Its state is saved before the client is created, because that decides which path this
    // test takes.
    const bool learned_before = config::system_proxy::tls12_fallback_learned();
    HttpClientHolder::Options opts;
    opts.env = &listed;
    opts.endpoint = url;  // starts capped when an earlier fall-back was already learned
    req_.client = std::get<std::shared_ptr<HttpClientHolder>>(HttpClientHolder::create(opts));
    req_.env = &listed;
    req_.url = url;
    req_.recovery_budget = kernel::RecoveryBudget(std::chrono::minutes(5), 3);
    req_.policy = effective_retry_policy(req_.policy, true);
    ProviderError e = open_error();
    EXPECT_EQ(e.message.rfind("open failed: ", 0), 0u) << e.message;
    EXPECT_TRUE(e.retryable);
    // With a recovery budget the policy shrinks to a single attempt, so the failure goes straight
    // back and waiting is left to the caller.
    EXPECT_TRUE(clock_.sleeps().empty());
    EXPECT_EQ(req_.recovery_budget->snapshot().attempts, 0u);  // the caller counts its own attempts
    // Holds on both paths: the client either started capped or was rebuilt with the cap after this
    // failure. A plain refused connection is enough to trigger the cap for a listed host.
    EXPECT_TRUE(req_.client->is_tls12());
    // A client that started capped has nothing left to rebuild and so logs nothing. Checking the
    // log only in the other case keeps the test independent of test order.
    if (!learned_before) {
        auto rebuilt = logs_.with_message("provider connection pool rebuilt before caller recovery");
        ASSERT_EQ(rebuilt.size(), 1u);
        EXPECT_EQ(rebuilt[0].field("tls12_fallback"), "true");
        EXPECT_EQ(rebuilt[0].field("phase"), "request_open");
    }
}

TEST_F(OpenWithRetry, CustomHeadersOverrideTheContentType) {
    req_.custom_headers = {{"content-type", "application/vnd.custom+json"}};
    server_.push(ScriptedReply::chat_sse({"x"}));
    ASSERT_TRUE(std::holds_alternative<OpenResponse>(open()));
    EXPECT_EQ(server_.requests().at(0).header("content-type"), "application/vnd.custom+json");

    // A custom value with a line break is refused with a fixed message that does not quote the
    // value. No reply is scripted for this opening.
    req_.custom_headers = {{"x-bad", "line\nbreak"}};
    EXPECT_EQ(open_error().message, "Invalid custom HTTP header");
}

// Stands outside the fixture because it needs a server with TLS that refuses version 1.3. The
// first handshake fails, the pool is rebuilt with a cap at 1.2, and the retry inside the same
// opening succeeds.
TEST(TlsFallback, AListedHostRefusingTls13IsRetriedCappedAndRemembered) {
    test::LogCapture logs;
    ScriptedModelServer server(test_peers::ServerOptions{.tls = true, .refuse_tls13 = true});
    server.push(ScriptedReply::chat_sse({"ok"}));
    // The certificate file lets the client accept the test server's own authority, and listing the
    // host is what permits the fall-back.
    auto env = EnvSnapshot::from_map({{"SSL_CERT_FILE", server.ca_file()}, {"QUORVEL_TRUSTED_HOSTS", "127.0.0.1"}});
    HttpClientHolder::Options opts;
    opts.env = &env;
    OpenRequest req;
    req.client = std::get<std::shared_ptr<HttpClientHolder>>(HttpClientHolder::create(opts));
    req.url = server.url();
    req.body = "{}";
    test::RecordingClock clock;
    req.clock = &clock;
    req.env = &env;
    auto r = open_blocking(req);
    ASSERT_TRUE(std::holds_alternative<OpenResponse>(r)) << std::get<ProviderError>(r).message;
    EXPECT_EQ(server.failed_handshakes(), 1u);
    EXPECT_EQ(server.requests().at(0).tls_version, "TLSv1.2");
    EXPECT_TRUE(req.client->is_tls12());
    auto rebuilt = logs.with_message("provider connection pool rebuilt before retry");
    ASSERT_EQ(rebuilt.size(), 1u);
    EXPECT_EQ(rebuilt[0].field("tls12_fallback"), "true");
    // This flag outlives the test and affects clients created later in the same process, such as
    // those of other tests.
    EXPECT_TRUE(config::system_proxy::tls12_fallback_learned());

    // Later clients for listed hosts start capped; others do not.
    opts.endpoint = server.url();
    auto later = std::get<std::shared_ptr<HttpClientHolder>>(HttpClientHolder::create(opts));
    EXPECT_TRUE(later->is_tls12());
    auto unlisted_env = EnvSnapshot::from_map({{"SSL_CERT_FILE", server.ca_file()}, {"QUORVEL_TRUSTED_HOSTS", "other.example"}});
    opts.env = &unlisted_env;
    auto unlisted = std::get<std::shared_ptr<HttpClientHolder>>(HttpClientHolder::create(opts));
    // Uses the same endpoint as the capped client, so the host list alone makes the difference: a
    // learned fall-back must not weaken connections to other hosts.
    EXPECT_FALSE(unlisted->is_tls12());
}

TEST(RequestBody, TheGatewayGuardSeesEveryFormOfTheGatewayHost) {
    const std::string host(build::kModelGatewayHost);
    std::string upper = host;
    // The cast to unsigned char is needed because std::toupper is undefined for negative values,
    // which a plain char can hold.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Serialised, the string gains two quotes and becomes 20000002 bytes, just over the limit, so
    // each result depends only on whether the host is recognised.
    const auto big = nlohmann::ordered_json(std::string(20'000'000, 'a'));
    // These spellings all reach the same host: a trailing dot, upper case, and user info with an
    // explicit port. A plain text comparison of the URL would miss them.
    for (const std::string& url : {"https://" + host + "./v1/chat/completions", "https://" + upper + "/v1/chat/completions",
                                   "https://user@" + host + ":443/v1/chat/completions"}) {
        auto r = serialize_request_body(url, big);
        ASSERT_TRUE(std::holds_alternative<ProviderError>(r)) << url;
        EXPECT_EQ(std::get<ProviderError>(r).code, "request_body_too_large") << url;
    }
    // The host ends with the gateway's name but is a different one, so the guard must compare the
    // whole host and not its ending.
    EXPECT_TRUE(std::holds_alternative<std::string>(serialize_request_body("https://x" + host + "/v1", big)));
}

TEST(RequestBody, TheGatewayLimitIsTwentyMillionBytes) {
    const std::string gateway = "https://" + std::string(build::kModelGatewayHost) + "/v1/chat/completions";
    // Builds a body of exactly the given serialised size: 20000000 becomes 19999998 letters plus
    // the quotes. The letter needs no escaping, so the count is exact; the size must be at least
    // 2.
    auto body_of = [](std::size_t total) { return nlohmann::ordered_json(std::string(total - 2, 'a')); };  // quotes add two
    // The limit itself is still accepted; the first refused size is one byte more.
    EXPECT_TRUE(std::holds_alternative<std::string>(serialize_request_body(gateway, body_of(20'000'000))));
    auto refused = serialize_request_body(gateway, body_of(20'000'001));
    ASSERT_TRUE(std::holds_alternative<ProviderError>(refused));
    const auto& e = std::get<ProviderError>(refused);
    EXPECT_EQ(e.code, "request_body_too_large");
    // The status is set locally, without any request, so callers can treat the refusal like a
    // server's own 413.
    EXPECT_EQ(e.http_status, 413);
    EXPECT_NE(e.message.find("实际 20000001 字节，上限 20000000 字节"), std::string::npos);
    EXPECT_TRUE(std::holds_alternative<std::string>(serialize_request_body("https://api.example.com/v1", body_of(20'000'001))));

    // The byte 0xff is never valid UTF-8, so the JSON library throws when writing the string. That
    // must come back as an error value and not escape as an exception.
    auto invalid = serialize_request_body("https://x", nlohmann::ordered_json(std::string("\xff")));
    ASSERT_TRUE(std::holds_alternative<ProviderError>(invalid));
    EXPECT_EQ(std::get<ProviderError>(invalid).message.rfind("request body serialization failed: ", 0), 0u);
}

TEST(Backoff, DoublesWithJitterBetweenThreeQuartersAndFiveQuarters) {
    RetryPolicy p;
    // Jitter comes from the part of the wall time below one second, so the whole 1000 seconds add
    // nothing and the nanoseconds choose the point in the range.
    const auto at = [](long long nanos) { return Clock::WallTime(std::chrono::seconds(1000) + std::chrono::nanoseconds(nanos)); };
    // The delay starts at three quarters of the step: 500 ms gives 375 ms. Attempt 0 is treated
    // like attempt 1.
    EXPECT_EQ(retry::backoff_delay(1, p, at(0)), 375ms);
    EXPECT_EQ(retry::backoff_delay(0, p, at(0)), 375ms);
    // Half a second lies halfway through the jitter range, which spans half the step: 375 + 250 /
    // 2 = 500 ms.
    EXPECT_EQ(retry::backoff_delay(1, p, at(500'000'000)), 500ms);
    EXPECT_EQ(retry::backoff_delay(2, p, at(0)), 750ms);
    // Four doublings of 500 ms give 8000 ms, and three quarters of that is 6000 ms.
    EXPECT_EQ(retry::backoff_delay(5, p, at(0)), 6000ms);  // 8 s cap
    // Attempt 400 would overflow if doubled without a bound, so the step stays at 8000 ms. The cap
    // applies before jitter, so the result, 6000 + 3999 = 9999 ms, may exceed it.
    EXPECT_EQ(retry::backoff_delay(400, p, at(999'999'999)), 8000ms - 2000ms + 3999ms);
}

TEST(RetryAfter, ParsesSecondsAndHttpDates) {
    const auto now = std::chrono::system_clock::from_time_t(784111777 - 10);  // 10 s before the dates below
    auto parse = [&](std::string v) { return retry::parse_retry_after({{"retry-after", v}}, now); };
    EXPECT_EQ(parse(" 7 "), 7000ms);
    EXPECT_EQ(parse("Sun, 06 Nov 1994 08:49:37 GMT"), 10000ms);
    // The older date forms count too: one with a two-digit year, where 94 means 1994, and below it
    // the asctime form, whose day is padded with a space.
    EXPECT_EQ(parse("Sunday, 06-Nov-94 08:49:37 GMT"), 10000ms);
    EXPECT_EQ(parse("Sun Nov  6 08:49:37 1994"), 10000ms);
    // A past date gives zero, meaning retry at once, which callers must keep apart from nullopt,
    // meaning no usable delay.
    EXPECT_EQ(parse("Sat, 05 Nov 1994 08:49:37 GMT"), 0ms);
    EXPECT_EQ(parse("soon"), std::nullopt);
    // Only ordinary blanks are trimmed; a non-breaking space in UTF-8 makes the value invalid.
    EXPECT_EQ(parse("7\xc2\xa0"), std::nullopt);
    EXPECT_EQ(parse("-5"), std::nullopt);
    EXPECT_EQ(parse("NaN"), std::nullopt);
    // Leading zeros do not switch to octal or make the number invalid.
    EXPECT_EQ(parse("0007"), 7000ms);
    // Waits past the cap are the cap: no overflow of the clock, and never read as "no delay".
    const std::chrono::milliseconds cap = std::chrono::hours(24 * 365);
    // The second value has 23 digits and does not fit in 64 bits, so the parser must cap it and
    // neither wrap around nor reject it.
    for (std::string huge : {"9999999999", "99999999999999999999999", "Fri, 31 Dec 9999 23:59:59 GMT"})
        EXPECT_EQ(parse(huge), cap) << huge;
    EXPECT_EQ(parse("Mon, 01 Jan 0001 00:00:00 GMT"), 0ms);
    EXPECT_EQ(retry::parse_retry_after({}, now), std::nullopt);
}

TEST(RetryStatuses, RetryableSetAndRateLimitOptOut) {
    // 501 and 505 are left out although they are server errors, so the set cannot be replaced by a
    // test for 500 and above.
    for (std::uint16_t s : {408, 425, 429, 500, 502, 503, 504, 529}) EXPECT_TRUE(retry::is_retryable_status(s)) << s;
    for (std::uint16_t s : {400, 401, 404, 501, 505}) EXPECT_FALSE(retry::is_retryable_status(s)) << s;
    // When the caller handles rate limits, 429 is no longer retried here, while 503 is not
    // affected.
    EXPECT_FALSE(retry::status_retry_allowed(429, true));
    EXPECT_TRUE(retry::status_retry_allowed(503, true));
}

TEST(RetryPolicyConfig, RefusesZeroAttempts) {
    EXPECT_EQ(std::get<RetryPolicy>(RetryPolicy::from_config(std::nullopt)).max_attempts, 3u);
    EXPECT_EQ(std::get<RetryPolicy>(RetryPolicy::from_config(1)).max_attempts, 1u);
    // Zero is refused and not read as "no retries"; the result then holds the error text in place
    // of a policy.
    EXPECT_EQ(std::get<std::string>(RetryPolicy::from_config(0)),
              "invalid retry_max_attempts: expected at least 1 (1 disables automatic retries)");
    // When the caller does the recovery, the delays drop to zero and one attempt remains, so the
    // two retry loops do not multiply.
    EXPECT_EQ(effective_retry_policy(RetryPolicy{}, true), (RetryPolicy{0ms, 0ms, 1}));
}

TEST(FallbackSessionId, IsStableLowerHex) {
    const std::string& id = fallback_session_id();
    EXPECT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
    // Comparing addresses shows that both calls return the same stored string, so the id does not
    // change between requests of one process.
    EXPECT_EQ(&id, &fallback_session_id());
}

}  // namespace
}  // namespace quorvel::capabilities::provider
