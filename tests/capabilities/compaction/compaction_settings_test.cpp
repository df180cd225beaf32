// The automatic trigger, the fast fallback and the model-free strategies of history compaction.
#include "capabilities/compaction/compaction_settings.hpp"

#include <gtest/gtest.h>

#include "capabilities/compaction/history_ranges.hpp"
#include "conversation_builder.hpp"
#include "support/run_awaitable.hpp"

namespace quorvel::capabilities::compaction {
namespace {

using kernel::CompactionRequest;
using kernel::CompactionStrategy;
using kernel::CompactionTrigger;
using kernel::Message;
using kernel::message::CompactionPlan;

// Utilization is computed here from `used` and `window`, so a case can't state a ratio that
// disagrees with its token counts. `start` is the index of the first message compaction may touch;
// the default 0 pins nothing.
CompactionRequest request_of(std::vector<Message> messages, CompactionTrigger trigger, std::uint32_t window,
                             std::uint32_t used, std::size_t start = 0) {
    CompactionRequest r;
    r.trigger = std::move(trigger);
    r.messages = std::move(messages);
    r.start = start;
    r.context_window = window;
    r.used_tokens = used;
    r.utilization = kernel::context_utilization(used, window);
    return r;
}

// Takes the request by value and moves it into the coroutine, so a test can pass the same const
// request several times and each run works on its own copy. `settings` is only borrowed and has to
// outlive the run.
CompactionPlan run_compact(CompactionSettings& settings, CompactionRequest request) {
    return quorvel::testing::run_awaitable(settings.compact(std::move(request)));
}

// A model that is never reached: its presence alone changes what the truncate mode considers.
class UnreachableModel final : public provider::Provider {
public:
    std::string_view model() const override { return "unreachable"; }
    std::uint32_t context_window() const override { return 0; }
    bool supports_vision() const override { return false; }
    std::vector<std::string> reasoning_effort_levels() const override { return {}; }
    void set_session_id(std::string_view) override {}
    async::Task<std::variant<provider::EventStreamPtr, provider::ProviderError>> request(
        const std::vector<Message>&, const std::vector<kernel::ToolDef>&, const provider::RequestOptions&) override {
        // ADD_FAILURE records the failure and carries on, which a coroutine needs: FAIL() and the
        // ASSERT macros expand to a plain `return`, which is not allowed here. The error returned
        // afterwards lets the awaiting compaction finish.
        ADD_FAILURE() << "no model request expected";
        provider::ProviderError error;
        error.message = "unreachable";
        co_return error;
    }
};

// An automatic request is due when the utilization or the configured limit is reached, and then
// only if removing the range before the tail would bring the use down far enough. Each case lets
// one of these conditions decide.
TEST(AutomaticTrigger, RatioOrLimitThenTheProjectedUseDecide) {
    // Window 8,000: keep budget 4,000, target 6,240. The last turn (2,000) is the kept tail.
    const std::vector<Message> long_history = {test::user_turn(2000), test::reply(2000), test::user_turn(2000),
                                               test::reply(2000), test::user_turn(500), test::reply(500)};
    // Only one 100-token reply before the tail may go: the projected use stays above the target.
    const std::vector<Message> little_to_remove = {test::user_turn(5000), test::reply(100), test::user_turn(1000),
                                                   test::reply(1000)};
    struct Case {
        const char* name;
        std::vector<Message> messages;
        std::uint32_t window;
        std::uint32_t used;
        std::optional<std::uint32_t> limit;
        std::size_t start;
        bool met;
    };
    // In `long_history` the last turn holds 1,000 tokens and the one before it 4,000. Together
    // they exceed the keep budget of 4,000, so the tail starts at index 4 and 8,000 tokens may go.
    // In `little_to_remove` with start 1, just the reply at index 1 may go: 8,000 - 100 = 7,900,
    // still above 6,240. Start 6 equals the length of `long_history`, which leaves an empty range.
    const Case cases[] = {
        {"utilization 0.77, no limit", long_history, 8000, 6160, std::nullopt, 0, false},
        {"utilization 0.80", long_history, 8000, 6400, std::nullopt, 0, true},
        {"projected use stays at or above target", little_to_remove, 8000, 8000, std::nullopt, 1, false},
        {"limit reached at utilization 0.2", long_history, 50000, 10000, 10000, 0, true},
        {"limit not reached", long_history, 50000, 9999, 10000, 0, false},
        {"everything pinned", long_history, 8000, 8000, std::nullopt, 6, false},
        {"window 0 with the limit reached is due", long_history, 0, 10000, 10000, 0, true},
    };
    for (const Case& c : cases) {
        CompactionSettings settings;
        settings.token_limit = c.limit;
        const auto request = request_of(c.messages, CompactionTrigger::automatic(), c.window, c.used, c.start);
        EXPECT_EQ(settings.automatic_trigger_met(request), c.met) << c.name;
        // For an automatic trigger `would_summarize` has to give the same answer as
        // `automatic_trigger_met`; a caller may ask either one.
        EXPECT_EQ(settings.would_summarize(request), c.met) << c.name;
    }
    CompactionSettings limited;
    limited.token_limit = 10000;
    // The limit sets the budget here, not the window: 10,000 ÷ 4 = 2,500, where a quarter of the
    // 50,000 window would give 12,500.
    EXPECT_EQ(limited.keep_budget_for(request_of({}, CompactionTrigger::automatic(), 50000, 0)), 2500u);
}

// This path starts from a `CompactionState`, which has no start index or trigger. The settings
// work out the pinned head themselves, and `compact` returns an optional plan, so "nothing to do"
// is an empty optional and not an empty plan.
TEST(AutomaticTrigger, TheEngineStatePathPinsTheHeadAndAnswersNoneForNothingToDo) {
    const std::vector<Message> history = {test::user_turn(2000), test::reply(2000), test::user_turn(2000),
                                          test::reply(2000), test::user_turn(500), test::reply(500)};
    CompactionSettings settings;
    // The values after the history are window, used tokens and utilization. The ratio is written
    // by hand and must match the other two: 6,400 ÷ 8,000 = 0.8, and 1,000 ÷ 8,000 = 0.125 below.
    const kernel::CompactionState full{history, 8000, 6400, 0.8};
    EXPECT_EQ(settings.tier(full), 1);
    const kernel::CompactionState roomy{history, 8000, 1000, 0.125};
    EXPECT_EQ(settings.tier(roomy), 0);
    // Nothing to digest and no model: the fallback has nothing, so there is no plan.
    EXPECT_FALSE(quorvel::testing::run_awaitable(settings.compact(roomy)));
    // Over the threshold without a model: the range after the pinned first turn.
    const auto plan = quorvel::testing::run_awaitable(settings.compact(full));
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->keep_until, 1u) << "the first real user message is pinned";
    // The range is half-open, so indexes 1 to 3 go. The tail starts at 4 because the last turn
    // (1,000) plus the one before it (4,000) would exceed the keep budget of 4,000.
    EXPECT_EQ(plan->remove_until, 4u);
}

// A window of 0 must not be divided by. The result 0 means that an unknown window can't make the
// ratio condition true, so just a token limit can trigger compaction then.
TEST(AutomaticTrigger, AnUnknownWindowGivesUtilizationZero) {
    EXPECT_EQ(kernel::context_utilization(5000, 0), 0.0f);
    EXPECT_FLOAT_EQ(kernel::context_utilization(96000, 128000), 0.75f);
}

// Use is 100 of 8,000 tokens, far below the automatic threshold, so the answers come from the
// trigger alone. The last turn (200) is the tail, and indexes 0 and 1 are what a summary could
// cover.
TEST(WouldSummarize, StrategiesAndManual) {
    const std::vector<Message> history = {test::user_turn(3000), test::reply(3000), test::user_turn(100),
                                          test::reply(100)};
    CompactionSettings settings;
    const struct {
        CompactionTrigger trigger;
        bool summarizes;
    } cases[] = {
        {CompactionTrigger::manual("tests"), true},
        {CompactionTrigger::with_strategy(CompactionStrategy::OverflowSummary), true},
        {CompactionTrigger::with_strategy(CompactionStrategy::Digest), false},
        {CompactionTrigger::with_strategy(CompactionStrategy::Truncate), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(settings.would_summarize(request_of(history, c.trigger, 8000, 100)), c.summarizes)
            << static_cast<int>(c.trigger.kind) << static_cast<int>(c.trigger.strategy);

    // Turns both messages before the tail into earlier summaries. All three properties are needed:
    // the synthetic flag, the opening marker and a system or user role, hence the role change for
    // index 1, which was a reply. With nothing new to summarise, even a manual request is
    // declined.
    auto summaries_only = history;
    summaries_only[0].synthetic = summaries_only[1].synthetic = true;
    summaries_only[0].text = summaries_only[1].text = std::string(kAnchorMarker) + "\nold";
    summaries_only[1].role = kernel::Role::User;
    EXPECT_FALSE(settings.would_summarize(request_of(summaries_only, CompactionTrigger::manual({}), 8000, 100)));
}

// A turn with tool results of 501 and 500 bytes and a read before the kept last turn.
std::vector<Message> tool_heavy_history() {
    // Indexes matter to the tests below: the results sit at 2 (501 bytes), 4 (500), 6 (the read,
    // 600) and 9 (900), and the last turn starts at 7.
    return {test::user_turn(10),
            test::call("a", "bash"),
            test::result("a", std::string(501, 'a')),
            test::call("b", "bash"),
            test::result("b", std::string(500, 'b')),
            test::call("r", "read_file"),
            test::result("r", std::string(600, 'r')),
            test::user_turn(10),
            test::call("c", "bash"),
            test::result("c", std::string(900, 'c')),
            test::reply(10)};
}

TEST(FastFallback, DigestsLargeOutputsBeforeTheTailAndSparesProtectedReads) {
    CompactionSettings settings;
    // The last turn is larger than 100 tokens, since its 900-byte output alone comes to about 225,
    // yet it is kept whole. That is why index 9 is missing from the replacements below.
    settings.fallback_keep_budget = 100;  // only the last turn stays verbatim
    settings.protect_read_file = true;
    // Below the threshold the automatic trigger answers with the fast fallback.
    CompactionPlan plan = run_compact(settings, request_of(tool_heavy_history(), CompactionTrigger::automatic(), 8000, 100));
    // The fallback digests outputs longer than 500 bytes: 501 at index 2 qualifies, 500 at index 4
    // does not, and the 600-byte read at index 6 is spared by the setting.
    ASSERT_EQ(plan.replacements.size(), 1u);
    EXPECT_EQ(plan.replacements[0].first, 2u);
    EXPECT_EQ(plan.replacements[0].second, "[bash ok: 1 lines, first: " + std::string(80, 'a') + "]");
    EXPECT_FALSE(plan.summary);
    EXPECT_FALSE(plan.notice);
    EXPECT_EQ(plan.keep_until + plan.remove_until, 0u);

    settings.protect_read_file = false;
    plan = fast_fallback(settings, request_of(tool_heavy_history(), CompactionTrigger::automatic(), 8000, 100));
    ASSERT_EQ(plan.replacements.size(), 2u);
    EXPECT_EQ(plan.replacements[1].first, 6u);
    // Start 3 pins indexes 0 to 2, so the bash output at 2 stays verbatim and the read at 6 is the
    // one left to digest.
    plan = fast_fallback(settings, request_of(tool_heavy_history(), CompactionTrigger::automatic(), 8000, 100, 3));
    EXPECT_EQ(plan.replacements.size(), 1u) << "pinned messages are never digested";
}

TEST(TruncateMode, CutsLongTextsOnceAndOnlyToolResultsWhenAModelCouldSummarise) {
    std::string accented;
    // Each "é" is two bytes in UTF-8, giving 18,000 bytes but 9,000 characters. The limit counts
    // characters, so the kept 8,000 are 16,000 bytes and the cut can't split a character.
    for (int i = 0; i < 9000; ++i) accented += "é";
    const std::vector<Message> history = {
        test::msg(kernel::Role::User, 2254),  // 9,000 bytes
        test::result("a", accented),
        test::result("b", std::string(9000, 'b') + "\n[truncated: showing 8000 of 20000 chars]"),
        test::result("c", std::string(8000, 'c')),
    };
    const auto request = request_of(history, CompactionTrigger::with_strategy(CompactionStrategy::Truncate), 1000, 0);
    CompactionSettings settings;
    CompactionPlan plan = run_compact(settings, request);
    // Index 2 is over the limit but already ends in a truncation note, so a repeated run leaves it
    // as it is. Index 3 has exactly 8,000 characters and is not cut.
    ASSERT_EQ(plan.replacements.size(), 2u);
    EXPECT_EQ(plan.replacements[0].first, 0u);
    EXPECT_EQ(plan.replacements[0].second, std::string(8000, 'x') + "\n[truncated: showing 8000 of 9000 chars]");
    EXPECT_EQ(plan.replacements[1].first, 1u);
    EXPECT_TRUE(plan.replacements[1].second.starts_with(accented.substr(0, 16000) + "\n[truncated: showing 8000 of 9000"));

    // With a model set, the user message at index 0 is left alone and just the tool result at 1 is
    // cut. The truncation itself still makes no model request.
    settings.utility_model = std::make_shared<UnreachableModel>();
    plan = run_compact(settings, request);
    ASSERT_EQ(plan.replacements.size(), 1u);
    EXPECT_EQ(plan.replacements[0].first, 1u);

    auto wide = request;
    // The limit grows with the window, so the 9,000-character texts now fit and the plan is empty.
    wide.context_window = 5000;  // keep 10,000 characters
    EXPECT_TRUE(run_compact(settings, wide).empty());
}

// Reads are digested in a second attempt, made when the first finds nothing to shrink. In
// `with_bash` the 161-byte result at index 7 is just over the 160-byte limit, which is enough to
// spare both larger reads. Results in the last turn are digested too, as index 5 shows.
TEST(DigestMode, FallsBackToRecentReadsOnlyWhenNothingElseShrinks) {
    const std::vector<Message> reads_only = {test::user_turn(10), test::call("r1", "read_file"),
                                             test::result("r1", std::string(200, 'r')), test::user_turn(10),
                                             test::call("r2", "read_file"), test::result("r2", std::string(300, 's'))};
    auto with_bash = reads_only;
    with_bash.push_back(test::call("b", "bash"));
    with_bash.push_back(test::result("b", std::string(161, 'b')));
    const std::vector<Message> small = {test::user_turn(10), test::call("b", "bash"), test::result("b", "ok")};
    const struct {
        const char* name;
        std::vector<Message> messages;
        std::vector<std::uint64_t> digested;
    } cases[] = {
        {"only protected reads: taken after all", reads_only, {2, 5}},
        {"a bash result spares the reads", with_bash, {7}},
        {"nothing large", small, {}},
    };
    CompactionSettings settings;
    for (const auto& c : cases) {
        const CompactionPlan plan = run_compact(
            settings, request_of(c.messages, CompactionTrigger::with_strategy(CompactionStrategy::Digest), 8000, 0));
        std::vector<std::uint64_t> got;
        for (const auto& [i, text] : plan.replacements) got.push_back(i);
        EXPECT_EQ(got, c.digested) << c.name;
        EXPECT_FALSE(plan.summary || plan.notice) << c.name;
    }
}

// Window 8,000: the turn at 2 is the kept tail; its bash output is long.
std::vector<Message> overflow_history() {
    return {test::user_turn(3000), test::reply(3000), test::user_turn(100), test::call("b", "bash"),
            test::result("b", std::string(300, 'b')), test::reply(10)};
}

TEST(OverflowSummary, WithoutAModelTheRangeAndTailDigestsStill) {
    CompactionSettings settings;
    const auto overflow = CompactionTrigger::with_strategy(CompactionStrategy::OverflowSummary);
    CompactionPlan plan = run_compact(settings, request_of(overflow_history(), overflow, 8000, 9000));
    ASSERT_EQ(plan.replacements.size(), 1u);
    // Replacement indexes refer to the list as it was passed in: the output stays number 4
    // although messages 0 and 1 are to be removed. Whoever applies the plan must not renumber
    // first.
    EXPECT_EQ(plan.replacements[0].first, 4u);
    EXPECT_EQ(plan.keep_until, 0u);
    EXPECT_EQ(plan.remove_until, 2u);
    EXPECT_FALSE(plan.summary || plan.notice);

    // Start 2 is also where the tail begins, so the range is empty. The tail's bash output is not
    // digested either.
    EXPECT_TRUE(run_compact(settings, request_of(overflow_history(), overflow, 8000, 9000, 2)).empty())
        << "nothing before the tail";

    // Unlike the pinned case above, there are messages before the tail, but both are earlier
    // summaries. They stay in place and the tail is still digested.
    auto summarised = overflow_history();
    for (int i : {0, 1}) {
        summarised[i].role = kernel::Role::User;
        summarised[i].synthetic = true;
        summarised[i].text = std::string(kAnchorMarker) + "\n" + summarised[i].text;
    }
    plan = run_compact(settings, request_of(summarised, overflow, 8000, 9000));
    EXPECT_EQ(plan.replacements.size(), 1u) << "only summaries before the tail: the tail digests alone";
    EXPECT_EQ(plan.remove_until, 0u);
}

TEST(ManualCompaction, WithoutAModelCarriesTheRangeAlone) {
    CompactionSettings settings;
    const CompactionPlan plan =
        run_compact(settings, request_of(overflow_history(), CompactionTrigger::manual("the parser"), 8000, 100));
    EXPECT_EQ(plan.keep_until, 0u);
    EXPECT_EQ(plan.remove_until, 2u);
    // The same history under an overflow trigger digests the 300-byte bash output at index 4; a
    // manual request leaves the tail verbatim. Having no model is not treated as a failure, so
    // there is no notice.
    EXPECT_TRUE(plan.replacements.empty());
    EXPECT_FALSE(plan.summary || plan.notice);
}

}  // namespace
}  // namespace quorvel::capabilities::compaction
