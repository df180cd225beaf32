// A goal's round and time budgets, the pause texts, and the jobs a goal waits for.
#include "coding/runtime/goal_caps.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "capabilities/shell/job_registry.hpp"

namespace quorvel::coding::runtime {
namespace {

// Checks when a goal's budgets stop it, how the pause is worded and which shell jobs keep it
// waiting. Cap checks use goals started at this fixed instant, so elapsed time is a plain offset,
// while the job check puts a record into the shared registry and takes it out again.
constexpr Clock::MonoTime kCapsT0{std::chrono::seconds(500)};

TEST(GoalState, CapReachedTestsRoundsBeforeTime) {
    struct Case {
        std::uint32_t max_rounds;  // 0: no round budget
        std::uint32_t round;
        std::uint64_t time_limit_secs;
        std::chrono::nanoseconds after_start;
        std::optional<std::string_view> label;
    };
    using std::chrono::seconds;
    // In the last row both budgets are spent, 5 of 3 rounds and 90 of 60 seconds, and the round
    // label wins.
    const Case cases[] = {
        {3, 3, 0, seconds(1), kRoundLimitLabel},
        {3, 2, 0, seconds(1), std::nullopt},
        {0, 4'000'000, 0, seconds(1), std::nullopt},
        {3, 2, 60, seconds(60), kTimeLimitLabel},  // the deadline itself counts as reached
        {3, 2, 60, seconds(60) - std::chrono::nanoseconds(1), std::nullopt},
        {3, 5, 60, seconds(90), kRoundLimitLabel},
    };
    for (const Case& c : cases) {
        GoalController goal = goal::new_state(1, "ship it", c.max_rounds, c.time_limit_secs, kCapsT0);
        goal.round = c.round;
        EXPECT_EQ(goal::cap_reached(goal, kCapsT0 + c.after_start), c.label)
            << c.max_rounds << " rounds, at " << c.round << ", " << c.time_limit_secs << " s";
    }
}

TEST(GoalState, CapPauseTexts) {
    // The number appears only for the round label with the flag set. Labels must match exactly:
    // the trailing space in the last one makes it unknown, so it is quoted as it stands.
    EXPECT_EQ(goal::cap_pause_text(kRoundLimitLabel, true, 20), "已达轮数预算（20 轮）· 继续对话即推进");
    EXPECT_EQ(goal::cap_pause_text(kRoundLimitLabel, false, 20), "已达轮数预算 · 继续对话即推进");
    EXPECT_EQ(goal::cap_pause_text(kTimeLimitLabel, true, 20), "已达时间上限 · 继续对话即推进");
    EXPECT_EQ(goal::cap_pause_text("round limit ", true, 20), "已停止（round limit ）· 继续对话即推进");
}

TEST(GoalState, RequestedJobsHoldTheGoalOnlyWhileRegistered) {
    namespace jobs = capabilities::shell::bash_jobs;
    EXPECT_FALSE(goal::requested_jobs_running({}));
    EXPECT_FALSE(goal::requested_jobs_running({"goal-caps-missing"}));
    jobs::ensure_registry();
    {
        // The inner block releases the registry lock before the check below, which looks into the
        // same registry.
        auto kill = async::make_unbounded_channel<capabilities::shell::background::KillRequest>();
        auto registry = jobs::lock_registry();
        registry->emplace("goal-caps-job", jobs::JobRecord{"sleep 9", nullptr, std::move(kill.first), nullptr, 0, false, "s"});
    }
    EXPECT_TRUE(goal::requested_jobs_running({"goal-caps-missing", "goal-caps-job"}));
    // Erasing the record proves that the name alone doesn't hold the goal, and leaves the shared
    // registry without it for other tests.
    jobs::lock_registry()->erase("goal-caps-job");
    EXPECT_FALSE(goal::requested_jobs_running({"goal-caps-missing", "goal-caps-job"}));
}

}  // namespace
}  // namespace quorvel::coding::runtime
