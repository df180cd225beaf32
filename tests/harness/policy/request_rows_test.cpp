// The request-level rows (`llm-retry`, `llm-rate-limit`, `llm-request-timeout`) in whole turns over
// the wire, and the retry row's decisions as tables.
#include <gtest/gtest.h>

#include "harness/plugins/policy_rows.hpp"
#include "harness/plugins/provider_retry.hpp"
#include "policy_support.hpp"

namespace quorvel::harness {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using kernel::session::NoticeKind;
using test_peers::ScriptedReply;
namespace sse = test_peers::chat_sse;

// Fixture that runs request rows against a scripted server. The order of the members matters: the
// provider keeps a pointer to env and the rows are built on clock, so harness is declared last and
// is destroyed before the things it uses.
class RequestRows : public ::testing::Test {
protected:
    test_peers::ScriptedModelServer server;
    EnvSnapshot env = EnvSnapshot::from_map({});
    SleepLog clock;
    std::unique_ptr<WireTurn> harness;

    // Builds the harness with no tools and mounts the rows in the order given, each with its own
    // config text. Replies may be pushed after this call, but before the first send.
    void start(const std::vector<std::pair<std::shared_ptr<plexus::Plugin>, std::string>>& rows) {
        harness = std::make_unique<WireTurn>(chat_provider(server, env), std::vector<std::shared_ptr<kernel::AgentTool>>{},
                                             LoopRow{}, "rows");
        for (const auto& [row, config] : rows) ASSERT_TRUE(harness->mount(row, config_of(config)));
    }
    std::vector<kernel::session::ev::Notice> notices() const { return harness->logged<kernel::session::ev::Notice>(); }
};

// Builds an error reply with a JSON body. The message is pasted in without escaping, so it must
// hold no quotes or backslashes. An empty retry_after leaves the header out, which is different
// from sending "0".
ScriptedReply status_reply(int status, const std::string& message, const std::string& retry_after = "") {
    ScriptedReply r = ScriptedReply::json(status, R"({"error":{"message":")" + message + R"("}})");
    if (!retry_after.empty()) r.headers.emplace_back("Retry-After", retry_after);
    return r;
}

// Six replies of 429 match one first request and five waits, each followed by another request. The
// retry row is mounted as well, and the notices show that it leaves a 429 to the rate-limit row.
TEST_F(RequestRows, RateLimitWaitsFiveTimesWithNumberedNoticesThenGivesTheErrorBack) {
    start({{policy::llm_retry_row(clock), ""}, {policy::llm_rate_limit_row(clock), ""}});
    for (int i = 0; i < 6; ++i) server.push(status_reply(429, "slow down"));
    TurnOutcome out = harness->send("hi");
    EXPECT_EQ(out.stop, kernel::StopReason::ProviderError);
    EXPECT_EQ(server.requests().size(), 6u);
    // With no Retry-After header each wait is a flat 5 seconds. These waits do not double, unlike
    // those of the retry row.
    EXPECT_EQ(clock.sleeps(), std::vector<std::chrono::milliseconds>(5, 5000ms));
    std::vector<std::string> details;
    for (const auto& n : notices()) {
        EXPECT_EQ(n.notice, NoticeKind::RateLimited);
        // The retry field is what a provider-retry notice fills in; a rate-limit notice carries
        // its count in the detail text instead.
        EXPECT_FALSE(n.retry);
        details.push_back(n.detail);
    }
    EXPECT_EQ(details, (std::vector<std::string>{"rate limited; waiting 5s (1/5)", "rate limited; waiting 5s (2/5)",
                                                 "rate limited; waiting 5s (3/5)", "rate limited; waiting 5s (4/5)",
                                                 "rate limited; waiting 5s (5/5)"}));
    ASSERT_TRUE(out.request_error);
    EXPECT_EQ(out.request_error->status, 429);
}

TEST_F(RequestRows, RateLimitLongerThanTheHarnessWaitsIsReturnedAtOnce) {
    start({{policy::llm_retry_row(clock), ""}, {policy::llm_rate_limit_row(clock), ""}});
    // The server asks for 121 seconds, which is more than the row accepts. It gives the error back
    // after a single request, without sleeping part of the time first.
    server.push(status_reply(429, "slow down", "121"));
    TurnOutcome out = harness->send("hi");
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_TRUE(clock.sleeps().empty());
    ASSERT_TRUE(out.message);
    EXPECT_TRUE(out.message->ends_with(" (resets in 121s — longer than this harness waits)")) << *out.message;
    EXPECT_TRUE(notices().empty());
}

TEST_F(RequestRows, RateLimitWithNoWaitsAllowedNeverWaits) {
    // Zero means no waits, not an unlimited number: the first 429 ends the turn and no notice is
    // logged.
    start({{policy::llm_rate_limit_row(clock), "max_waits = 0"}});
    server.push(status_reply(429, "slow down"));
    TurnOutcome out = harness->send("hi");
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_TRUE(notices().empty());
    EXPECT_EQ(out.stop, kernel::StopReason::ProviderError);
}

// A budget of six attempts is one first request and five retries. The delays start at 3 seconds
// and double to 6, 12 and 24; the next would be 48 and is cut to the cap of 30.
TEST_F(RequestRows, TransientFailureIsRetriedWithDoublingDelaysUntilTheBudgetRunsOut) {
    start({{policy::llm_retry_row(clock), ""}, {policy::llm_rate_limit_row(clock), ""}});
    for (int i = 0; i < 6; ++i) server.push(status_reply(500, "upstream broke"));
    TurnOutcome out = harness->send("hi");
    EXPECT_EQ(server.requests().size(), 6u);
    EXPECT_EQ(clock.sleeps(), (std::vector<std::chrono::milliseconds>{3s, 6s, 12s, 24s, 30s}));
    std::vector<kernel::session::RetryAttempt> attempts;
    for (const auto& n : notices()) {
        EXPECT_EQ(n.notice, NoticeKind::ProviderRetry);
        // The assertion has to come before the dereference below, because the field is optional.
        ASSERT_TRUE(n.retry);
        attempts.push_back(*n.retry);
    }
    // Each entry holds the number of the retry, the number of retries allowed and the delay in
    // seconds, so {4, 5, 24} is the fourth of five, after 24 seconds.
    EXPECT_EQ(attempts, (std::vector<kernel::session::RetryAttempt>{{1, 5, 3}, {2, 5, 6}, {3, 5, 12}, {4, 5, 24}, {5, 5, 30}}));
    ASSERT_TRUE(out.message);
    // This text counts requests, hence 6/6, while the notices count retries up to 5. Just the
    // start of the added text is compared.
    EXPECT_NE(out.message->find("(request recovery budget exhausted (Attempts; attempts 6/6"), std::string::npos)
        << *out.message;
}

TEST_F(RequestRows, RetryThenSuccessEndsTheTurnNormally) {
    start({{policy::llm_retry_row(clock), ""}});
    // The header value "0" is given on purpose: a server wait takes the place of the 3 second
    // backoff, but is raised to at least one second.
    server.push(status_reply(503, "busy", "0"));
    server.push(chat_text("fine now"));
    TurnOutcome out = harness->send("hi");
    EXPECT_EQ(out.stop, kernel::StopReason::Stopped);
    EXPECT_EQ(out.reply, "fine now");
    EXPECT_EQ(clock.sleeps(), (std::vector<std::chrono::milliseconds>{1000ms}));  // a server wait of 0 s is 1 s
}

TEST_F(RequestRows, RequestLongerThanTheLimitFailsWithTheLimitText) {
    start({{policy::llm_request_timeout_row(clock), "request_secs = 30"}});
    // The stream has neither a finish chunk nor a done marker, and it stalls with the connection
    // open. The turn can end in time only through the request limit.
    ScriptedReply endless = sse::reply({sse::content("still "), sse::content("going")});
    endless.stall_after_chunks = true;
    server.push(endless);
    TurnOutcome out = harness->send("hi");
    EXPECT_EQ(out.stop, kernel::StopReason::ProviderError);
    ASSERT_TRUE(out.request_error);
    EXPECT_EQ(out.request_error->message, "the model request exceeded 30s");
    EXPECT_TRUE(out.request_error->retryable);
    // The row waits on the given clock, whose sleep returns at once. The 30 second limit therefore
    // runs out without real waiting, and the recorded sleep shows which limit was used.
    EXPECT_EQ(clock.sleeps(), (std::vector<std::chrono::milliseconds>{30s}));
}

TEST_F(RequestRows, RequestWithinTheLimitPassesUnchanged) {
    // The real clock: the scripted reply is back long before 30 seconds.
    start({{policy::llm_request_timeout_row(), "request_secs = 30"}});
    server.push(chat_text("quick"));
    TurnOutcome out = harness->send("hi");
    EXPECT_EQ(out.stop, kernel::StopReason::Stopped);
    EXPECT_EQ(out.reply, "quick");
}

TEST_F(RequestRows, BadConfigFailsTheMount) {
    harness = std::make_unique<WireTurn>(chat_provider(server, env), std::vector<std::shared_ptr<kernel::AgentTool>>{},
                                         LoopRow{}, "rows");
    // One config text serves all three rows, because it holds a string under the numeric key of
    // each. Every mount has to fail with a config error instead of falling back to a default.
    for (auto row : {policy::llm_retry_row(clock), policy::llm_rate_limit_row(clock), policy::llm_request_timeout_row(clock)}) {
        auto mounted = harness->mount(row, config_of(R"(attempts = "six"
max_waits = "five"
request_secs = "thirty")"));
        ASSERT_FALSE(mounted) << row->id();
        EXPECT_TRUE(mounted.error().to_string().starts_with("bad config: ")) << mounted.error().to_string();
    }
}

// Checks the yes or no decision without a server. The retryable flag of the error is not enough by
// itself: the status, the state of the reply and the nudge flag can each overrule it.
TEST(RetryDecision, RetryableTable) {
    struct Case {
        const char* name;
        LlmRequestError error;
        // Set when the request was a nudge. Alone it does not prevent a retry, as the last row
        // shows; together with an empty reply it does.
        bool nudge;
        bool want;
    };
    auto err = [](std::optional<std::uint16_t> status, bool retryable) {
        LlmRequestError e;
        e.status = status;
        e.retryable = retryable;
        return e;
    };
    // Starts from a 500 that would be retried and applies one change, so a different result comes
    // from that change alone.
    auto with = [&](auto change) {
        LlmRequestError e = err(500, true);
        change(e);
        return e;
    };
    // Two rows go against the usual pattern. 408 is retried although the other 4xx codes listed
    // are not, and an empty reply is retried even with retryable set to false.
    const Case cases[] = {
        {"500 retry-allowed", err(500, true), false, true},
        {"timeout without status", err(std::nullopt, true), false, true},
        {"not allowed", err(500, false), false, false},
        {"400", err(400, true), false, false},
        {"401", err(401, true), false, false},
        {"403", err(403, true), false, false},
        {"404", err(404, true), false, false},
        {"429", err(429, true), false, false},
        {"408", err(408, true), false, true},
        {"context overflow", with([](LlmRequestError& e) { e.context_overflow = true; }), false, false},
        {"tool stream", with([](LlmRequestError& e) { e.saw_tool_stream = true; }), false, false},
        {"partial reply", with([](LlmRequestError& e) { e.partial = PartialReply{"half", ""}; }), false, false},
        {"exhausted", with([](LlmRequestError& e) { e.code = "request_recovery_exhausted"; }), false, false},
        {"empty reply", with([](LlmRequestError& e) { e.retryable = false; e.empty_reply = true; }), false, true},
        {"empty reply to a nudge", with([](LlmRequestError& e) { e.empty_reply = true; }), true, false},
        {"nudge alone", err(500, true), true, true},
    };
    for (const Case& c : cases) EXPECT_EQ(provider_retry::retryable(c.error, c.nudge), c.want) << c.name;
}

// Without a server wait the delay is the backoff times two to the power of attempt minus one,
// limited by the cap. For attempt 4 that is 3000 ms times 8, or 24000 ms.
TEST(RetryDecision, DelayTable) {
    using std::chrono::milliseconds;
    struct Case {
        // Counts from 1, so the first attempt waits the plain backoff with no doubling.
        std::uint32_t attempt;
        // A server wait replaces the computed delay and is not limited by the cap: 60000 ms stays
        // 60000 under a cap of 30000. It does have a floor, which turns 200 ms into 1000.
        std::optional<milliseconds> retry_after;
        milliseconds backoff, cap, want;
    };
    // Attempts 60 and 40 guard against overflow. 3000 times two to the power of 59 does not fit in
    // 64 bits, so the doubling has to saturate and end at the cap, not wrap round to a small or
    // negative delay.
    const Case cases[] = {
        {1, std::nullopt, 3000ms, 30000ms, 3000ms},  {2, std::nullopt, 3000ms, 30000ms, 6000ms},
        {4, std::nullopt, 3000ms, 30000ms, 24000ms}, {5, std::nullopt, 3000ms, 30000ms, 30000ms},
        {60, std::nullopt, 3000ms, 30000ms, 30000ms},
        {40, std::nullopt, milliseconds(std::numeric_limits<milliseconds::rep>::max() / 2), milliseconds::max(),
         milliseconds::max()},
        {1, 200ms, 3000ms, 30000ms, 1000ms},         {1, 60000ms, 3000ms, 30000ms, 60000ms},
        {3, 7500ms, 3000ms, 30000ms, 7500ms},
    };
    for (const Case& c : cases)
        EXPECT_EQ(provider_retry::delay(c.attempt, c.retry_after, c.backoff, c.cap), c.want) << c.attempt;
}

}  // namespace
}  // namespace quorvel::harness
