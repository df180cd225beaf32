// `rate-limit-coding`: the window choice and the usage decision with a fake window source on a
// manual clock, and whole turns over the wire where scripted 429s are waited out or given up.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <stdexcept>

#include "base/clock.hpp"
#include "base/toml/value.hpp"
#include "coding/host_rows/rate_limit_coding_row.hpp"
#include "coding/host_rows/rate_limit_usage.hpp"
#include "harness/fixture.hpp"
#include "harness/policy/policy_support.hpp"
#include "support/recording_clock.hpp"

namespace quorvel::coding::host_rows {
namespace {

using namespace std::chrono_literals;
using harness::testing::run_async;
using Kind = CodingRateDecision::Kind;

// Follows a rate-limited request from the choice of a usage window, through the decision to wait,
// stop or give up, to the pauses and retries of a whole turn. The decision tests share one clock
// between the test and the window cache, so advancing it ages the cached list. The turn tests
// mount the row on a harness that talks to a scripted server, with a clock that records sleeps. An
// empty decision means that the engine's own back-off applies.
constexpr std::string_view kGateway = "https://gateway.example/v1";

// Length and reset are in seconds: 3600 is an hour, 18000 five hours, 604800 seven days. The reset
// may be negative, for a window whose reset has already passed.
UsageWindow window(std::uint64_t length, std::int64_t resets_in, bool exhausted = true,
                   std::string description = "window") {
    return UsageWindow{"resets at 17:00", std::move(description), length, resets_in, exhausted};
}

// Answers each fetch with the next scripted answer; the last one repeats.
class ScriptedWindows final : public UsageWindowSource {
public:
    // Must hold at least one entry before a fetch that does not throw, or `at` throws instead. A
    // test may replace the list midway; `fetches` keeps counting, and the index is capped at the
    // last entry.
    std::vector<Result<std::vector<UsageWindow>>> answers;
    int fetches = 0;

    // An exact comparison, so another spelling of the address counts as off the gateway.
    bool is_gateway(std::string_view base_url) const override { return base_url == kGateway; }
    bool throws = false;

    async::Task<Result<std::vector<UsageWindow>>> fetch_windows() override {
        if (throws) {
            // Counted before the throw, so failed attempts show up in `fetches` as well.
            ++fetches;
            throw std::runtime_error("account client broke");
        }
        // With two answers the indexes run 0, 1, 1, and so on; with one answer each fetch gets
        // index 0.
        const std::size_t at = std::min<std::size_t>(static_cast<std::size_t>(fetches), answers.size() - 1);
        ++fetches;
        co_return answers.at(at);
    }
};

TEST(RateLimitWindows, TheShortestExhaustedWindowUpToFiveHoursDecides) {
    struct Case {
        const char* name;
        std::vector<UsageWindow> windows;
        std::optional<std::string> want;  // the deciding window's description
    };
    // Only exhausted windows with a length from above zero up to 18000 seconds compete. The
    // shortest wins whatever its place in the list or its reset time, and among equals the earlier
    // one stays.
    const Case cases[] = {
        {"five hours exhausted", {window(18000, 90, true, "5h")}, "5h"},
        {"seven days alone is ignored", {window(604800, 90, true, "7d")}, std::nullopt},
        {"the hour beats five hours", {window(18000, 90, true, "5h"), window(3600, 30, true, "1h")}, "1h"},
        {"first of equal lengths", {window(3600, 10, true, "a"), window(3600, 20, true, "b")}, "a"},
        {"not exhausted is ignored", {window(3600, 10, false, "1h"), window(18000, 5, true, "5h")}, "5h"},
        {"no length is ignored", {window(0, 10, true, "zero")}, std::nullopt},
        {"none", {}, std::nullopt},
    };
    for (const Case& c : cases) {
        // A null pointer means that no window decides; it is turned into an empty optional so both
        // outcomes compare against `want`.
        const UsageWindow* chosen = deciding_window(c.windows);
        EXPECT_EQ(chosen ? std::optional(chosen->description) : std::nullopt, c.want) << c.name;
    }
}

// The cache is built from `source` and `clock`, so both must be declared before it. Tests change
// `row` between calls to alter the address or the attempt limit while the cache lives on.
class UsageDecisionTest : public ::testing::Test {
protected:
    ManualClock clock;
    std::shared_ptr<ScriptedWindows> source = std::make_shared<ScriptedWindows>();
    UsageWindowCache cache{source, clock};
    RateLimitCodingRow row{std::string(kGateway), std::nullopt, nullptr, nullptr, nullptr};

    // Runs one decision to its end and returns it. A null `with` means the fixture's source, so
    // the case of having no source cannot be reached through this helper.
    std::optional<CodingRateDecision> decide(std::uint32_t attempt = 1,
                                             std::optional<std::uint64_t> retry_after = std::nullopt,
                                             UsageWindowSource* with = nullptr) {
        kernel::RateLimitInfo info;
        info.attempt = attempt;
        info.retry_after = retry_after;
        info.status = 429;
        UsageDecisionInputs inputs{row, with ? with : source.get(), cache};
        return run_async(usage_decision(inputs, info));
    }
};

TEST_F(UsageDecisionTest, AnExhaustedWindowWaitsUpToTwoMinutesAndStopsBeyond) {
    struct Case {
        std::int64_t resets_in;
        CodingRateDecision want;
    };
    // The border lies at 120 seconds: 120 is still waited, 121 stops. A reset five seconds in the
    // past becomes a wait of 0. A stop also carries the window's reset text and description for
    // display.
    const Case cases[] = {
        {90, CodingRateDecision::wait(90)},
        {120, CodingRateDecision::wait(120)},
        {-5, CodingRateDecision::wait(0)},
        {121, CodingRateDecision{Kind::stop, 121, "resets at 17:00", "5h"}},
        {600, CodingRateDecision{Kind::stop, 600, "resets at 17:00", "5h"}},
    };
    for (const Case& c : cases) {
        // Each case needs its own source and cache. The clock stands still, so a shared cache
        // would go on serving the first list and each case would see 90 seconds.
        auto windows = std::make_shared<ScriptedWindows>();
        windows->answers = {std::vector<UsageWindow>{window(18000, c.resets_in, true, "5h")}};
        UsageWindowCache own_cache(windows, clock);
        UsageDecisionInputs inputs{row, windows.get(), own_cache};
        kernel::RateLimitInfo info;
        EXPECT_EQ(run_async(usage_decision(inputs, info)), c.want) << c.resets_in;
    }
}

TEST_F(UsageDecisionTest, OffTheGatewayOrWithoutASourceTheEngineDecides) {
    source->answers = {std::vector<UsageWindow>{window(3600, 30)}};
    row.base_url = "https://api.other.example/v1";
    EXPECT_EQ(decide(), std::nullopt);
    row.base_url.reset();
    EXPECT_EQ(decide(), std::nullopt);
    // The address is checked before the source, so neither decision caused a fetch.
    EXPECT_EQ(source->fetches, 0);

    RateLimitCodingRow no_source{std::string(kGateway), std::nullopt, nullptr, nullptr, nullptr};
    // Built by hand because `decide` would replace the null source with the fixture's. The address
    // here is the gateway's, so the missing source alone leaves the decision to the engine.
    UsageDecisionInputs inputs{no_source, nullptr, cache};
    EXPECT_EQ(run_async(usage_decision(inputs, kernel::RateLimitInfo{})), std::nullopt);
}

TEST_F(UsageDecisionTest, TheAttemptLimitStopsOnAHintAndGivesUpWithout) {
    row.max_attempts = 3;
    source->answers = {std::vector<UsageWindow>{window(3600, 30)}};
    // Attempt 2 is below the limit of 3, so the window decides. From attempt 3 on the limit comes
    // first, although the same window is still exhausted: with a hint the decision is a stop
    // carrying the hint's 40 seconds, without one it gives up.
    EXPECT_EQ(decide(2), CodingRateDecision::wait(30));
    EXPECT_EQ(decide(3, 40), CodingRateDecision::stop(40));
    EXPECT_EQ(decide(3), CodingRateDecision::give_up());
    // The limit holds off the gateway too.
    row.base_url = "https://api.other.example/v1";
    EXPECT_EQ(decide(4), CodingRateDecision::give_up());
}

TEST_F(UsageDecisionTest, WindowsAreReusedForAMinuteAndAFailedFetchFallsBackToTenMinutes) {
    // The second answer is an error and repeats, so each fetch after the first fails.
    source->answers = {std::vector<UsageWindow>{window(18000, 1000, true, "5h")}, Error("gateway down")};
    EXPECT_EQ(decide()->seconds, 1000u);
    clock.advance(60s);
    // Sixty seconds old still counts as fresh, so there is no second fetch, and the time passed is
    // taken off: 1000 - 60 = 940.
    EXPECT_EQ(decide()->seconds, 940u);  // from the cache, aged
    EXPECT_EQ(source->fetches, 1);

    clock.advance(240s);  // five minutes after the good fetch, which now fails
    // The refetch fails and the old list is used, now 300 seconds old: 1000 - 300 = 700.
    EXPECT_EQ(decide()->seconds, 700u);
    EXPECT_EQ(source->fetches, 2);

    clock.advance(301s);  // past ten minutes: nothing left to go by
    // The list is now 60 + 240 + 301 = 601 seconds old. Its window would still have 399 seconds to
    // run, but a list past 600 seconds is not used.
    EXPECT_EQ(decide(), std::nullopt);
    EXPECT_EQ(source->fetches, 3);
}

TEST_F(UsageDecisionTest, AFailingSourceWithNothingCachedLeavesItToTheEngine) {
    source->answers = {Error("gateway down")};
    EXPECT_EQ(decide(), std::nullopt);
    source->answers = {std::vector<UsageWindow>{window(3600, 30, false)}};
    EXPECT_EQ(decide(), std::nullopt);  // nothing exhausted
}

TEST_F(UsageDecisionTest, AResetLongPastStaysPastWhenTheCachedListAges) {
    // The smallest 64-bit value guards the ageing step: plainly subtracting 30 seconds from it
    // would overflow, and a wrapped result would read as a reset far in the future.
    source->answers = {std::vector<UsageWindow>{window(3600, std::numeric_limits<std::int64_t>::min(), true, "1h")}};
    EXPECT_EQ(decide(), CodingRateDecision::wait(0));
    clock.advance(30s);
    EXPECT_EQ(decide(), CodingRateDecision::wait(0));
    EXPECT_EQ(source->fetches, 1);
}

TEST_F(UsageDecisionTest, AThrowingSourceCountsAsAFailedFetch) {
    source->throws = true;
    EXPECT_EQ(decide(), std::nullopt);
    source->throws = false;
    source->answers = {std::vector<UsageWindow>{window(18000, 1000, true, "5h")}};
    // The clock has not moved since the throw, so this shows that a failed fetch is not kept as an
    // answer: the next decision fetches again.
    EXPECT_EQ(decide()->seconds, 1000u);
    clock.advance(120s);  // stale, and the refetch throws: the cached list still decides
    source->throws = true;
    // The list from the good fetch is 120 seconds old: 1000 - 120 = 880.
    EXPECT_EQ(decide()->seconds, 880u);
    EXPECT_EQ(source->fetches, 3);
}

// Whole turns: the row on a harness whose model is the chat back end on the scripted server.
class RateLimitTurn : public ::testing::Test {
protected:
    // Declared before `turn`, so the server is destroyed after the harness that talks to it.
    test_peers::ScriptedModelServer server;
    EnvSnapshot env = EnvSnapshot::from_map({});
    // A sleep returns at once but moves this clock on, so the tests do not really wait, and cached
    // windows age by the time slept.
    quorvel::testing::RecordingClock clock{/*sleeps_advance=*/true};
    std::shared_ptr<ScriptedWindows> windows = std::make_shared<ScriptedWindows>();
    std::unique_ptr<harness::testing::WireTurn> turn;

    void SetUp() override {
        // A whole second, so the engine's back-off carries no jitter.
        clock.set_wall(std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000)));
    }
    // Builds a harness without tools and mounts the row with the given TOML text. A failed
    // assertion leaves only this helper, not the test that called it.
    void start(std::string_view config, std::shared_ptr<UsageWindowSource> usage = nullptr) {
        turn = std::make_unique<harness::testing::WireTurn>(harness::testing::chat_provider(server, env),
                                                            std::vector<std::shared_ptr<kernel::AgentTool>>{},
                                                            harness::LoopRow{}, "rate");
        auto mounted = turn->mount(rate_limit_coding_row(std::move(usage), clock), harness::testing::config_of(config));
        ASSERT_TRUE(mounted) << mounted.error().to_string();
    }
    // Collects the pauses logged so far in log order, over all turns of the harness, so a second
    // turn's pauses follow the first's.
    std::vector<kernel::session::RateLimitPause> pauses() const {
        std::vector<kernel::session::RateLimitPause> out;
        for (const auto& e : turn->logged<kernel::session::ev::RateLimitPaused>()) out.push_back(e.pause);
        return out;
    }
};

// The message goes into the JSON as it is, so it must not contain quotes or backslashes. An empty
// `retry_after` leaves the header out, which makes the refusal a bare one.
test_peers::ScriptedReply refusal(int status, const std::string& message, const std::string& retry_after = "") {
    test_peers::ScriptedReply r = test_peers::ScriptedReply::json(status, R"({"error":{"message":")" + message + R"("}})");
    if (!retry_after.empty()) r.headers.emplace_back("Retry-After", retry_after);
    return r;
}

TEST_F(RateLimitTurn, AServerErrorPassesThroughUntouched) {
    start("");
    server.push(refusal(500, "upstream broke"));
    harness::TurnOutcome out = turn->send("hi");
    EXPECT_EQ(out.stop, kernel::StopReason::ProviderError);
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_TRUE(clock.sleeps().empty());
    EXPECT_TRUE(pauses().empty());
}

TEST_F(RateLimitTurn, AFirstBareRefusalIsRetriedAfterASecondWithoutANotice) {
    // The config names no gateway address, so the source is handed over but must stay unused.
    start("", windows);  // the windows are not asked off the gateway
    server.push(refusal(429, "slow down"));
    server.push(harness::testing::chat_text("fine now"));
    harness::TurnOutcome out = turn->send("hi");
    EXPECT_EQ(out.stop, kernel::StopReason::Stopped);
    EXPECT_EQ(out.reply, "fine now");
    EXPECT_EQ(clock.sleeps(), std::vector<std::chrono::milliseconds>{1s});
    EXPECT_TRUE(pauses().empty());
    EXPECT_EQ(windows->fetches, 0);
}

TEST_F(RateLimitTurn, ASixthRefusalIsGivenUpAfterFiveWaitsWithNoticesFromTheSecond) {
    start("max_waits = 9\nmax_wait_secs = 1\nfallback_secs = 1");  // the base row's keys are ignored
    // Five of the refusals are waited out and the sixth ends the turn, which makes six requests
    // and five sleeps.
    for (int i = 0; i < 6; ++i) server.push(refusal(429, "slow down"));
    harness::TurnOutcome out = turn->send("hi");
    EXPECT_EQ(out.stop, kernel::StopReason::RateLimited);
    EXPECT_EQ(server.requests().size(), 6u);
    // The engine's back-off from the second wait: 3 s doubled per attempt, times 0.75 at this instant.
    EXPECT_EQ(clock.sleeps(), (std::vector<std::chrono::milliseconds>{1s, 5s, 9s, 18s, 36s}));
    const auto paused = pauses();
    ASSERT_EQ(paused.size(), 5u);
    // Starts at the second wait, because the first one logs no pause; `paused[0]` therefore
    // belongs to the 5 second sleep.
    const std::uint64_t waited[] = {5, 9, 18, 36};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(paused[i].reset_label, "rate limited; retrying in " + std::to_string(waited[i]) + "s");
        EXPECT_EQ(paused[i].secs_until_reset, waited[i]);
        EXPECT_EQ(paused[i].server_message, "slow down");
    }
    // The give-up: the turn ends with the request's pause, which has no reset to wait for.
    EXPECT_EQ(paused[4].secs_until_reset, std::nullopt);
    ASSERT_TRUE(out.request_error && out.request_error->rate_limit);
    EXPECT_EQ(out.request_error->status, 429);
}

TEST_F(RateLimitTurn, ARetryAfterHintIsWaitedWithANoticeOrStoppedWhenTooLong) {
    start("");
    server.push(refusal(429, "slow down", "30"));
    server.push(refusal(429, "slow down", "200"));
    harness::TurnOutcome out = turn->send("hi");
    EXPECT_EQ(out.stop, kernel::StopReason::RateLimited);
    // The 30 second hint is slept through and the 200 second one is not. Both log a pause, and
    // unlike a bare refusal the hinted one does so at the first attempt.
    EXPECT_EQ(clock.sleeps(), std::vector<std::chrono::milliseconds>{30s});
    const auto paused = pauses();
    ASSERT_EQ(paused.size(), 2u);
    EXPECT_EQ(paused[0].secs_until_reset, 30u);
    EXPECT_EQ(paused[1].secs_until_reset, 200u);
}

TEST_F(RateLimitTurn, OnTheGatewayAnExhaustedWindowIsWaitedOutOrStopsTheTurn) {
    windows->answers = {std::vector<UsageWindow>{window(18000, 90, true, "5-hour limit")}};
    // The address in the row's config is what puts this turn on the gateway; the requests
    // themselves still go to the scripted server.
    start(std::string("base_url = \"") + std::string(kGateway) + "\"\nmax_attempts = 6", windows);
    server.push(refusal(429, "slow down"));
    server.push(harness::testing::chat_text("fine now"));
    EXPECT_EQ(turn->send("hi").stop, kernel::StopReason::Stopped);
    EXPECT_EQ(clock.sleeps(), std::vector<std::chrono::milliseconds>{90s});
    ASSERT_EQ(pauses().size(), 1u);
    EXPECT_EQ(pauses()[0].reset_label, "rate limited; retrying in 90s");

    // Past the wait the cached windows are over a minute old: fetched again, they now reset in ten minutes.
    windows->answers = {std::vector<UsageWindow>{window(18000, 600, true, "5-hour limit")}};
    // The clock moved 90 seconds during the first wait, past the minute for which a list is
    // reused. The fresh reset of 600 seconds is over the 120 second border, so this refusal stops
    // the turn.
    server.push(refusal(429, "slow down"));
    harness::TurnOutcome out = turn->send("again");
    EXPECT_EQ(out.stop, kernel::StopReason::RateLimited);
    const auto paused = pauses();
    ASSERT_EQ(paused.size(), 2u);
    EXPECT_EQ(paused[1].secs_until_reset, 600u);
    EXPECT_EQ(paused[1].reset_at_display, "resets at 17:00");
    // A stop is labelled with the window's description, where a wait has the retry text.
    EXPECT_EQ(paused[1].reset_label, "5-hour limit");
    // Still the one sleep from the first turn: the stop did not wait.
    EXPECT_EQ(clock.sleeps().size(), 1u);
    EXPECT_EQ(windows->fetches, 2);
}

TEST_F(RateLimitTurn, AWrongTypeFailsTheMountAndANonTableReadsAsEmpty) {
    auto row = rate_limit_coding_row(nullptr, clock);
    harness::testing::WireTurn wire(harness::testing::chat_provider(server, env), {}, harness::LoopRow{}, "cfg");
    // A wrong type inside a table is an error that names the config as its cause. The same harness
    // then accepts the row below, so the failed mount left nothing behind that blocks another try.
    auto failed = wire.mount(row, harness::testing::config_of("max_attempts = \"six\""));
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().to_string().starts_with("bad config: ")) << failed.error().to_string();
    // Here the whole config is a string instead of a table, so there are no keys to read and the
    // row mounts with its defaults.
    auto not_a_table = std::make_shared<const toml::Value>(toml::Value::make_string("six"));
    EXPECT_TRUE(wire.mount(row, plexus::RowConfig(not_a_table)));
}

}  // namespace
}  // namespace quorvel::coding::host_rows
