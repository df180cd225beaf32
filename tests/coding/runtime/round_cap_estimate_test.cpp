// The goal round-cap estimate: the cap the account's windows give, when the configured limit
// stands, and what the task sends back to the runtime.
#include "coding/runtime/round_cap_estimate.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "base/async/runtime.hpp"
#include "goal_loop_checks.hpp"
#include "support/env_of.hpp"

namespace quorvel::coding::runtime {
namespace {

using parts::RateLimitWindow;

// Expected caps are three tenths of a window's limit, so 1,000 in an hour gives 300, with 50 as
// the floor. Windows longer than 18,000 seconds are left out; if the week at 50 counted, the first
// case would drop from 300 to 50.
TEST(RuntimeSpawnedTasks, RoundCapFromWindows) {
    constexpr std::int64_t kHuge = std::numeric_limits<std::int64_t>::max();
    const auto w = &goal_loop_checks::limit_window;
    struct Case {
        const char* name;
        std::vector<RateLimitWindow> windows;
        std::optional<std::uint32_t> cap;
    };
    // With several windows the smallest result wins: 2,000 gives 600 and 400 gives 120, so 120
    // stands. The last case sits on the 32-bit edge, since 14,316,557,650 times 3 over 10 is
    // exactly 4,294,967,295.
    const Case cases[] = {
        {"an hour at 1,000; a week does not count", {w(3600, 1000), w(604800, 50)}, 300},
        {"30 of 100 is raised to 50", {w(3600, 100)}, 50},
        {"the tightest window decides", {w(18000, 2000), w(60, 400)}, 120},
        {"five hours and a second is too long", {w(18001, 1000)}, std::nullopt},
        {"no limit, a zero window", {w(3600, 0), w(0, 1000), w(60, -5)}, std::nullopt},
        {"none at all", {}, std::nullopt},
        {"beyond 32 bits becomes 300", {w(3600, kHuge)}, 300},
        {"just inside 32 bits", {w(3600, 14'316'557'650)}, 4'294'967'295U},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(round_cap::from_windows(c.windows), c.cap);
    }
}

TEST(RuntimeSpawnedTasks, ANumericRoundLimitInTheEnvironmentStands) {
    struct Case {
        std::optional<std::string> value;
        bool pinned;
    };
    // Blanks around the number and a plus sign are accepted, and zero counts as a limit.
    // 4294967296 is one past the largest 32-bit value, so it pins nothing, the same as words, a
    // negative number or no value.
    const Case cases[] = {
        {" 40 ", true}, {"+40", true},         {"0", true},          {"forty", false},
        {"", false},    {"4294967296", false}, {"-1", false},        {std::nullopt, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value.value_or("(unset)"));
        EnvSnapshot::Map vars;
        // An unset variable stays out of the map, which keeps it a separate case from one set to
        // an empty string.
        if (c.value) vars.emplace("QUORVEL_GOAL_MAX_ROUNDS", *c.value);
        EXPECT_EQ(round_cap::limit_pinned(test_support::env_of(vars)), c.pinned);
    }
}

TEST(RuntimeSpawnedTasks, RoundCapEstimateSendsOnlyAChangedCap) {
    const auto w = &goal_loop_checks::limit_window;
    struct Case {
        const char* name;
        Result<std::vector<RateLimitWindow>> windows;
        std::uint32_t started_with;
        std::optional<std::uint32_t> sent;
    };
    const Case cases[] = {
        {"a new cap", std::vector<RateLimitWindow>{w(3600, 1000)}, 40, 300},
        {"the same cap", std::vector<RateLimitWindow>{w(3600, 1000)}, 300, std::nullopt},
        {"a failed query", Error("gateway down"), 40, std::nullopt},
        {"no qualifying window", std::vector<RateLimitWindow>{w(604800, 50)}, 40, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        async::Runtime runtime;
        auto [sender, receiver] = async::make_unbounded_channel<RuntimeCommand>();
        round_cap::EstimateInput input;
        input.source = std::make_shared<goal_loop_checks::ScriptedRateLimits>(c.windows);
        input.sender = std::make_shared<RuntimeCommandSender>(sender);
        input.generation = 2;
        input.goal_id = 5;
        input.round_limit = c.started_with;
        // block_on returns once the estimate has ended, so the receive below needs no wait: an
        // empty channel means nothing was sent.
        runtime.block_on(round_cap::estimate(std::move(input)));
        std::optional<RuntimeCommand> sent = receiver.try_recv();
        ASSERT_EQ(sent.has_value(), c.sent.has_value());
        // Both sides are empty here, as the assertion above ties them together; past this line
        // c.sent holds a value and can be dereferenced.
        if (!sent) continue;
        const auto* cap = std::get_if<command::SetGoalRoundCap>(&sent->request);
        ASSERT_TRUE(cap);
        EXPECT_EQ(cap->generation, 2U);
        EXPECT_EQ(cap->goal_id, 5U);
        EXPECT_EQ(cap->rounds, *c.sent);
    }
}

}  // namespace
}  // namespace quorvel::coding::runtime
