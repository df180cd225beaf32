// The account usage query and the MCP start-up wait: the task bodies against a fake source and a
// watched flag on a manual clock, and the runtime's hand-over to them.
#include "coding/runtime/account_usage_query.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "coding/runtime/mcp_startup_wait.hpp"
#include "coding/parts/runtime_parts.hpp"
#include "coding/runtime/runtime_state.hpp"
#include "support/captured_log.hpp"
#include "support/scripted_runtime.hpp"

namespace quorvel::coding::runtime::account_usage_query_test {
namespace {

using quorvel::testing::kRuntimeTestPatience;
using namespace std::chrono_literals;

// Exercises two waiting tasks, one that gathers account usage and one that waits for MCP servers
// to start, first on their own and then through the runtime. A task gets a oneshot sender and the
// test keeps the receiver; usage limits run on a manual clock, while the short waits that prove
// silence use real time. Tests wait until the fake source has been asked before moving that clock,
// since the limit has to be running first. This enum picks how each of the source's three queries
// behaves.
enum class Answers { value, error, hang };

// A source whose three queries answer, fail, or never come back (until cancelled).
class FakeRateLimitSource final : public parts::RateLimitSource {
public:
    // Plain fields that the task reads while it runs, so a test sets them before it sends the
    // query they are meant for.
    Answers windows_answer = Answers::value, spend_answer = Answers::value, figure_answer = Answers::value;
    std::vector<parts::RateLimitWindow> window_list{parts::RateLimitWindow{3600, 1000, 12, 1.2, "2026-12-18T14:00:00Z", 900, false}};
    // Atomic because the queries run on the runtime's side while the test thread reads the counts,
    // and mutable because the queries are const.
    mutable std::atomic<int> windows_asked{0}, spend_asked{0}, figure_asked{0};

    std::string_view debug_name() const override { return "FakeRateLimitSource"; }
    // The runtime tests turn on this name: the source is used with the model provider "brevix" and
    // left alone with another.
    bool serves(std::string_view provider) const override { return provider == "brevix"; }
    async::Task<Result<std::vector<parts::RateLimitWindow>>> windows() const override {
        // Counted before any waiting, so a query that hangs is still visible as asked.
        ++windows_asked;
        // Sleeps on the runtime's own timer and not on the manual clock, so advancing that clock
        // never wakes it.
        if (windows_answer == Answers::hang) co_await async::sleep_for(24h);
        if (windows_answer == Answers::error) co_return Error("status endpoint refused");
        co_return window_list;
    }
    async::Task<Result<config::JsonValue>> spend() const override {
        ++spend_asked;
        if (spend_answer == Answers::hang) co_await async::sleep_for(24h);
        if (spend_answer == Answers::error) co_return Error("usage endpoint refused");
        co_return config::JsonValue(nlohmann::json{{"total_tokens", 1200}});
    }
    async::Task<Result<config::JsonValue>> usage_figure() const override {
        ++figure_asked;
        if (figure_answer == Answers::hang) co_await async::sleep_for(24h);
        if (figure_answer == Answers::error) co_return Error("quota endpoint refused");
        co_return config::JsonValue(nlohmann::json{{"credits", 7}});
    }
    // The sum of three separate reads is not a snapshot, but the counts only grow, so waiting for
    // a minimum is sound.
    int asked() const { return windows_asked + spend_asked + figure_asked; }
};

// Runs the task body on its own runtime over a manual clock.
struct UsageQueryRun {
    async::OneshotReceiver<RuntimeAnswer<Shared<AccountUsageAnswer>>> start(std::shared_ptr<const parts::RateLimitSource> source,
                                                                           bool windows_only) {
        // The sender goes into the task and the receiver to the caller, who can then choose
        // between finish() and still_waiting().
        auto [reply, answer] = async::make_oneshot<RuntimeAnswer<Shared<AccountUsageAnswer>>>();
        tasks.spawn(answer_account_usage(std::move(source), windows_only, std::move(reply), clock), "usage-query");
        return std::move(answer);
    }
    AccountUsageAnswer finish(async::OneshotReceiver<RuntimeAnswer<Shared<AccountUsageAnswer>>>& answer) {
        auto got = tasks.block_on(answer.recv_for(kRuntimeTestPatience));
        // Three layers are opened in turn: something arrived, it is not a runtime error, and the
        // shared pointer is set. On a miss an empty answer is returned, so the comparison fails
        // without a null dereference.
        EXPECT_TRUE(got && *got && **got) << "no answer";
        if (!got || !*got || !**got) return {};
        return ***got;
    }
    // True when nothing came within a short real wait.
    bool still_waiting(async::OneshotReceiver<RuntimeAnswer<Shared<AccountUsageAnswer>>>& answer) {
        auto got = tasks.block_on(answer.recv_for(100ms));
        // Only a timeout counts as waiting. A sender that was dropped without an answer gives
        // another error and so is not mistaken for patience.
        return !got && got.error().kind() == ErrorKind::timed_out;
    }
    static void wait_until_asked(const FakeRateLimitSource& source, int count) {
        // Gives up quietly after the patience; the caller's later expectations then report the
        // failure.
        const auto give_up = std::chrono::steady_clock::now() + kRuntimeTestPatience;
        while (source.asked() < count && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(1ms);
    }

    // Declared before the runtime and therefore destroyed after it, because a task still on the
    // runtime may be reading this clock.
    ManualClock clock;
    async::Runtime tasks;
};

AccountUsageAnswer usage(std::vector<parts::RateLimitWindow> windows, std::optional<std::string> windows_error,
                         std::optional<config::JsonValue> spend, std::optional<config::JsonValue> figure) {
    return AccountUsageAnswer{std::move(windows), std::move(windows_error), std::move(spend), std::move(figure)};
}

// These two match what the fake source answers, so a table can name them as expected parts.
const config::JsonValue kSpend(nlohmann::json{{"total_tokens", 1200}});
const config::JsonValue kFigure(nlohmann::json{{"credits", 7}});

TEST(RuntimeSpawnedTasks, AccountUsageLeavesOutWhatFailedAndNeverAnswersAnError) {
    const std::vector<parts::RateLimitWindow> windows = FakeRateLimitSource().window_list;
    struct Case {
        const char* name;
        bool with_source;
        bool windows_only;
        Answers windows_answer, spend_answer, figure_answer;
        AccountUsageAnswer expected;
        int asked;
    };
    // A windows failure leaves its message in the answer, while a failed spend or figure is merely
    // absent. Failures do not stop the other queries: with windows and spend both refused, the
    // figure still arrives and all three were asked. Windows only means a single query, and
    // without a source the answer is empty, not an error.
    const Case cases[] = {
        {"no source", false, false, Answers::value, Answers::value, Answers::value, {}, 0},
        {"no source, windows only", false, true, Answers::value, Answers::value, Answers::value, {}, 0},
        {"everything", true, false, Answers::value, Answers::value, Answers::value,
         usage(windows, std::nullopt, kSpend, kFigure), 3},
        {"windows only", true, true, Answers::value, Answers::value, Answers::value,
         usage(windows, std::nullopt, std::nullopt, std::nullopt), 1},
        {"windows only, failed", true, true, Answers::error, Answers::value, Answers::value,
         usage({}, "status endpoint refused", std::nullopt, std::nullopt), 1},
        {"each failure leaves its own part out", true, false, Answers::error, Answers::error, Answers::value,
         usage({}, "status endpoint refused", std::nullopt, kFigure), 3},
        {"the figure failed", true, false, Answers::value, Answers::value, Answers::error,
         usage(windows, std::nullopt, kSpend, std::nullopt), 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto source = std::make_shared<FakeRateLimitSource>();
        source->windows_answer = c.windows_answer;
        source->spend_answer = c.spend_answer;
        source->figure_answer = c.figure_answer;
        UsageQueryRun run;
        // The source exists in every case but is handed over only in some, so the count below also
        // holds for the cases without one.
        auto answer = run.start(c.with_source ? source : nullptr, c.windows_only);
        EXPECT_EQ(run.finish(answer), c.expected);
        EXPECT_EQ(source->asked(), c.asked);
    }
}

TEST(RuntimeSpawnedTasks, AccountQueriesThatDoNotComeBackAreCutAfterThreeSeconds) {
    const std::vector<parts::RateLimitWindow> windows = FakeRateLimitSource().window_list;
    struct Case {
        const char* name;
        bool windows_only;
        Answers windows_answer, spend_answer, figure_answer;
        AccountUsageAnswer expected;
        bool spend_missing;
    };
    // Reaching the limit is treated like a failure of the part still missing: hanging windows are
    // reported as "timed out", and a hanging spend or figure is left out. The last column says
    // whether a missing spend has to be logged.
    const Case cases[] = {
        {"the spend and the figure hang", false, Answers::value, Answers::hang, Answers::hang,
         usage(windows, std::nullopt, std::nullopt, std::nullopt), true},
        // Answers that came while the windows were awaited still count once the time is up.
        {"the windows hang", false, Answers::hang, Answers::value, Answers::value,
         usage({}, "timed out", kSpend, kFigure), false},
        {"the windows alone hang", true, Answers::hang, Answers::value, Answers::value,
         usage({}, "timed out", std::nullopt, std::nullopt), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Opened before the query starts, so that a line written by the task is captured.
        quorvel::testing::CapturedLog log("quorvel_coding", "account-usage-log-");
        auto source = std::make_shared<FakeRateLimitSource>();
        source->windows_answer = c.windows_answer;
        source->spend_answer = c.spend_answer;
        source->figure_answer = c.figure_answer;
        UsageQueryRun run;
        auto answer = run.start(source, c.windows_only);
        // All queries must be under way before the clock moves, or the limit might be counted from
        // the advanced time and the last millisecond would not reach it. Three are expected even
        // when the windows hang, which shows that the queries do not wait for one another.
        UsageQueryRun::wait_until_asked(*source, c.windows_only ? 1 : 3);
        run.clock.advance(2999ms);
        EXPECT_TRUE(run.still_waiting(answer)) << "answered before the limit";
        // Completes 2999 ms + 1 ms = 3000 ms, so the limit is met exactly and not merely passed.
        run.clock.advance(1ms);
        EXPECT_EQ(run.finish(answer), c.expected);
        const auto recorded = log.lines_with(std::string(kSpendMissingEvent));
        // The event belongs to the spend alone. Hanging windows produce no line, and a
        // windows-only query never asked for the spend.
        ASSERT_EQ(recorded.size(), c.spend_missing ? 1u : 0u);
        if (c.spend_missing) EXPECT_NE(recorded[0].find("timed out"), std::string::npos) << recorded[0];
    }
}

TEST(RuntimeSpawnedTasks, AFailedSpendIsRecordedWithItsReason) {
    quorvel::testing::CapturedLog log("quorvel_coding", "account-usage-log-");
    auto source = std::make_shared<FakeRateLimitSource>();
    source->spend_answer = Answers::error;
    UsageQueryRun run;
    auto answer = run.start(source, /*windows_only=*/false);
    // The refusal costs just the spend; the windows and the figure are delivered as usual.
    EXPECT_EQ(run.finish(answer), usage(source->window_list, std::nullopt, std::nullopt, kFigure));
    const auto recorded = log.lines_with(std::string(kSpendMissingEvent));
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_NE(recorded[0].find("usage endpoint refused"), std::string::npos) << recorded[0];
}

// The runtime hands the query over and goes on; the source counts only while it serves the
// provider in use.
TEST(RuntimeSpawnedTasks, TheRuntimeHandsTheUsageQueryToItsOwnTask) {
    auto source = std::make_shared<FakeRateLimitSource>();
    quorvel::testing::ScriptedRuntimeOptions options;
    // Puts the source into the runtime's parts and selects the provider that it serves; both are
    // needed for the query to reach it.
    options.prepare = [source](RuntimeState& state) {
        state.parts->rate_limit_source = source;
        state.config.settings.model.emplace();
        state.config.settings.model->provider = "brevix";
    };
    quorvel::testing::ScriptedRuntime runtime(std::move(options));

    // The leading 4 is refused as busy, whereas the queries below pass 0 and are answered. The
    // refusal comes before any work, so the source has not been asked.
    auto stale = runtime.ask<Shared<AccountUsageAnswer>>(
        [](auto reply) { return command::DetachedQuery{4, 0, std::move(reply)}; });
    ASSERT_TRUE(stale);
    // The outer result says that an answer came back; the inner one carries the runtime's error.
    ASSERT_FALSE(*stale);
    EXPECT_EQ(stale->error(), RuntimeError::busy());
    EXPECT_EQ(source->asked(), 0);

    // The second number asks for the windows alone when it is 1, and for everything when it is 0.
    auto windows = runtime.ask<Shared<AccountUsageAnswer>>(
        [](auto reply) { return command::DetachedQuery{0, 1, std::move(reply)}; });
    ASSERT_TRUE(windows && *windows && **windows);
    EXPECT_EQ(***windows, usage(source->window_list, std::nullopt, std::nullopt, std::nullopt));

    // A query that hangs does not hold up the next command.
    source->spend_answer = Answers::hang;
    // Sent without waiting, so the test can put another command behind it while the spend hangs.
    auto slow = runtime.send<Shared<AccountUsageAnswer>>(
        [](auto reply) { return command::DetachedQuery{0, 0, std::move(reply)}; });
    auto config = runtime.ask<std::shared_ptr<RuntimeConfig>>(
        [](auto reply) { return command::CurrentConfig{0, std::move(reply)}; });
    // Reaching this point with an answer proves that the command loop was free while the slow
    // query was open.
    ASSERT_TRUE(config && *config);
    // The count includes the earlier query: 1 for the windows-only one and 3 for this one make 4.
    UsageQueryRun::wait_until_asked(*source, 4);
    runtime.clock.advance(2999ms);
    EXPECT_FALSE(runtime.runtime.block_on(slow.recv_for(100ms))) << "answered before the limit";
    runtime.clock.advance(1ms);
    auto late = runtime.wait(slow);
    ASSERT_TRUE(late && *late && **late);
    // The limit gives up only the hanging spend; what the other two queries delivered is kept.
    EXPECT_EQ(***late, usage(source->window_list, std::nullopt, std::nullopt, kFigure));
}

TEST(RuntimeSpawnedTasks, ASourceForAnotherProviderIsNotAsked) {
    auto source = std::make_shared<FakeRateLimitSource>();
    quorvel::testing::ScriptedRuntimeOptions options;
    options.prepare = [source](RuntimeState& state) {
        state.parts->rate_limit_source = source;
        state.config.settings.model.emplace();
        // A configured source is not enough: this provider is one that its serves() declines.
        state.config.settings.model->provider = "openai";
    };
    quorvel::testing::ScriptedRuntime runtime(std::move(options));
    auto answered = runtime.ask<Shared<AccountUsageAnswer>>(
        [](auto reply) { return command::DetachedQuery{0, 0, std::move(reply)}; });
    ASSERT_TRUE(answered && *answered && **answered);
    // The caller gets an empty answer, the same as with no source at all, and not an error.
    EXPECT_EQ(***answered, AccountUsageAnswer{});
    EXPECT_EQ(source->asked(), 0);
}

using StartupAnswer = async::OneshotReceiver<RuntimeAnswer<void>>;

// True when the wait answered success within the patience.
bool answered_ok(async::Runtime& tasks, StartupAnswer& answer, std::chrono::milliseconds patience = 30s) {
    // False covers two cases, nothing received in time and an error received. The long default
    // costs nothing when the wait works, since receiving returns as soon as the answer is there.
    auto got = tasks.block_on(answer.recv_for(patience));
    return got && *got;
}

TEST(RuntimeSpawnedTasks, TheMcpStartupWaitEndsOnTheFlagTheTimerOrAGoneRegistry) {
    async::Runtime tasks;
    {
        SCOPED_TRACE("already started");
        // The flag is true before the task looks at it, so the task must read the current value
        // and not wait for a change; the 24 hours rule out the timer.
        auto [flag, seen] = async::make_watch<bool>(true);
        auto [reply, answer] = async::make_oneshot<RuntimeAnswer<void>>();
        tasks.spawn(wait_for_mcp_startup(24h, seen, std::move(reply)), "startup-wait");
        EXPECT_TRUE(answered_ok(tasks, answer));
    }
    {
        SCOPED_TRACE("a false change waits on, true ends it");
        auto [flag, seen] = async::make_watch<bool>(false);
        auto [reply, answer] = async::make_oneshot<RuntimeAnswer<void>>();
        tasks.spawn(wait_for_mcp_startup(24h, seen, std::move(reply)), "startup-wait");
        // A change that brings no true value. The task has to look at the value after waking and
        // go back to waiting.
        flag.send(false);
        EXPECT_FALSE(answered_ok(tasks, answer, 100ms));
        flag.send(true);
        EXPECT_TRUE(answered_ok(tasks, answer));
    }
    {
        SCOPED_TRACE("zero seconds while servers connect");
        auto [flag, seen] = async::make_watch<bool>(false);
        auto [reply, answer] = async::make_oneshot<RuntimeAnswer<void>>();
        // The time runs out at once, and that still counts as success: the caller learns that the
        // wait is over, not that the servers are up.
        tasks.spawn(wait_for_mcp_startup(0s, seen, std::move(reply)), "startup-wait");
        EXPECT_TRUE(answered_ok(tasks, answer));
    }
    {
        SCOPED_TRACE("a duration past the clock's end, then the registry goes");
        auto watch = async::make_watch<bool>(false);
        // Kept on the heap so that it can be destroyed in the middle of the block; the senders in
        // the blocks above live until their block ends.
        auto flag = std::make_unique<async::WatchSender<bool>>(std::move(watch.first));
        auto [reply, answer] = async::make_oneshot<RuntimeAnswer<void>>();
        // Adding this duration to the present time would overflow, and a wrapped deadline would
        // lie in the past and end the wait immediately. The silence checked below rules that out.
        tasks.spawn(wait_for_mcp_startup(std::chrono::nanoseconds::max(), watch.second, std::move(reply)),
                    "startup-wait");
        EXPECT_FALSE(answered_ok(tasks, answer, 100ms));
        // Destroying the sender means that no true can ever come, so the task ends the wait with
        // success instead of holding the caller for the whole duration.
        flag.reset();
        EXPECT_TRUE(answered_ok(tasks, answer));
    }
}

TEST(RuntimeSpawnedTasks, TheRuntimeGoesOnWhileTheMcpStartupWaitRuns) {
    auto watch = async::make_watch<bool>(false);
    auto flag = std::make_shared<async::WatchSender<bool>>(std::move(watch.first));
    quorvel::testing::ScriptedRuntimeOptions options;
    // The runtime's parts and the test share the sender, so the test can raise the flag on the
    // watch that the runtime observes.
    options.prepare = [flag](RuntimeState& state) { state.parts->mcp_status = flag; };
    quorvel::testing::ScriptedRuntime runtime(std::move(options));
    // With an hour allowed, it is the flag raised further down that has to end this wait.
    auto waiting = runtime.send<void>([](auto reply) { return command::AwaitMcpStartup{0, 1h, std::move(reply)}; });
    auto config = runtime.ask<std::shared_ptr<RuntimeConfig>>(
        [](auto reply) { return command::CurrentConfig{0, std::move(reply)}; });
    // The flag is still false here, so an answer shows that the wait runs beside the command loop
    // and does not block it.
    ASSERT_TRUE(config && *config) << "the runtime waited with the task";
    flag->send(true);
    auto started = runtime.wait(waiting);
    ASSERT_TRUE(started);
    EXPECT_TRUE(*started);
}

}  // namespace
}  // namespace quorvel::coding::runtime::account_usage_query_test
