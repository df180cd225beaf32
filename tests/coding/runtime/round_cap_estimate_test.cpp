// The goal round-cap estimate: the cap the account's windows give, when the configured limit
// stands, and what the task sends back to the runtime.
#include "coding/runtime/round_cap_estimate.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>

#include "base/async/runtime.hpp"
#include "support/env_of.hpp"

namespace quorvel::coding::runtime {
namespace {

using parts::RateLimitWindow;

RateLimitWindow window_of(std::uint64_t seconds, std::int64_t limit) {
    RateLimitWindow window;
    window.window_seconds = seconds;
    window.call_limit = limit;
    return window;
}

// Answers its windows at once, or fails; counts how often it was asked.
class ScriptedRateLimits final : public parts::RateLimitSource {
public:
    explicit ScriptedRateLimits(Result<std::vector<RateLimitWindow>, std::string> windows)
        : windows_(std::move(windows)) {}
    std::string debug_name() const override { return "scripted"; }
    bool serves(std::string_view provider) const override { return provider == "brevix"; }
    async::Task<Result<std::vector<RateLimitWindow>, std::string>> windows() override {
        ++asked;
        co_return windows_;
    }
    async::Task<Result<config::JsonValue, std::string>> spend() override { co_return std::string("no spend"); }
    async::Task<Result<config::JsonValue, std::string>> usage() override { co_return std::string("no usage"); }
    std::atomic<int> asked{0};

private:
    Result<std::vector<RateLimitWindow>, std::string> windows_;
};

TEST(RuntimeSpawnedTasks, RoundCapFromWindows) {
    constexpr std::int64_t kHuge = std::numeric_limits<std::int64_t>::max();
    struct Case {
        const char* name;
        std::vector<RateLimitWindow> windows;
        std::optional<std::uint32_t> cap;
    };
    const Case cases[] = {
        {"an hour at 1,000; a week does not count", {window_of(3600, 1000), window_of(604800, 50)}, 300},
        {"30 of 100 is raised to 50", {window_of(3600, 100)}, 50},
        {"the tightest window decides", {window_of(18000, 2000), window_of(60, 400)}, 120},
        {"five hours and a second is too long", {window_of(18001, 1000)}, std::nullopt},
        {"no limit, a zero window", {window_of(3600, 0), window_of(0, 1000), window_of(60, -5)}, std::nullopt},
        {"none at all", {}, std::nullopt},
        {"beyond 32 bits becomes 300", {window_of(3600, kHuge)}, 300},
        {"just inside 32 bits", {window_of(3600, 14'316'557'650)}, 4'294'967'295U},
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
    const Case cases[] = {
        {" 40 ", true}, {"+40", true},         {"0", true},          {"forty", false},
        {"", false},    {"4294967296", false}, {"-1", false},        {std::nullopt, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value.value_or("(unset)"));
        EnvSnapshot::Map vars;
        if (c.value) vars.emplace("QUORVEL_GOAL_MAX_ROUNDS", *c.value);
        EXPECT_EQ(round_cap::limit_pinned(test_support::env_of(vars)), c.pinned);
    }
}

TEST(RuntimeSpawnedTasks, RoundCapEstimateSendsOnlyAChangedCap) {
    struct Case {
        const char* name;
        Result<std::vector<RateLimitWindow>, std::string> windows;
        std::uint32_t started_with;
        std::optional<std::uint32_t> sent;
    };
    const Case cases[] = {
        {"a new cap", std::vector<RateLimitWindow>{window_of(3600, 1000)}, 40, 300},
        {"the same cap", std::vector<RateLimitWindow>{window_of(3600, 1000)}, 300, std::nullopt},
        {"a failed query", std::string("gateway down"), 40, std::nullopt},
        {"no qualifying window", std::vector<RateLimitWindow>{window_of(604800, 50)}, 40, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        async::Runtime runtime;
        auto [sender, receiver] = async::make_unbounded_channel<RuntimeCommand>();
        round_cap::EstimateInput input;
        input.source = std::make_shared<ScriptedRateLimits>(c.windows);
        input.sender = std::make_shared<RuntimeCommandSender>(sender);
        input.generation = 2;
        input.goal_id = 5;
        input.round_limit = c.started_with;
        runtime.block_on(round_cap::estimate(std::move(input)));
        std::optional<RuntimeCommand> sent = receiver.try_recv();
        ASSERT_EQ(sent.has_value(), c.sent.has_value());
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
