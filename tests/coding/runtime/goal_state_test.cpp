// The goal's snapshot and its state changes.
#include "coding/runtime/goal_state.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>

namespace quorvel::coding::runtime {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Exercises the goal state functions on GoalController values with a fixed monotonic start time,
// so durations, deadlines and retries are exact and no test sleeps. A goal is built by new_state
// or restore_from_checkpoint, changed through calls such as pause, resume or add_usage, and then
// read through progress_snapshot, which derives what callers see from the stored fields and the
// time passed in. Several tests keep changing one goal, so their steps depend on the order in
// which they run.
constexpr Clock::MonoTime kGoalT0{seconds(1000)};
constexpr std::uint64_t kU64Top = std::numeric_limits<std::uint64_t>::max();

TEST(GoalState, TerminalFollowsOutcomeAndPhase) {
    struct Case {
        bool active;
        GoalPhase phase;
        std::uint8_t outcome;
        std::optional<GoalOutcome> terminal;
    };
    // A valid outcome byte decides by itself. Without one, an active or Paused goal has no
    // terminal result, while any other inactive goal reports Failed, even in phase Satisfied:
    // success has to be recorded explicitly as byte 0.
    const Case cases[] = {
        {true, GoalPhase::Pursuing, kNoGoalOutcome, std::nullopt},
        {false, GoalPhase::Paused, kNoGoalOutcome, std::nullopt},
        {false, GoalPhase::Pursuing, kNoGoalOutcome, GoalOutcome::Failed},
        {false, GoalPhase::PausedAtCap, kNoGoalOutcome, GoalOutcome::Failed},
        {false, GoalPhase::Satisfied, kNoGoalOutcome, GoalOutcome::Failed},
        {false, GoalPhase::Ended, kNoGoalOutcome, GoalOutcome::Failed},
        {false, GoalPhase::Satisfied, 0, GoalOutcome::Met},
        {false, GoalPhase::Ended, 3, GoalOutcome::Cancelled},
        {false, GoalPhase::Ended, 7, GoalOutcome::Failed},  // a byte naming no outcome is none
    };
    for (const Case& c : cases) {
        GoalController goal = goal::new_state(1, "ship it", 0, 0, kGoalT0);
        // The fields are set directly because the table needs combinations such as inactive but
        // Pursuing, whatever the transition functions would produce.
        goal.active = c.active;
        goal.phase = c.phase;
        goal.outcome = c.outcome;
        EXPECT_EQ(goal::progress_snapshot(goal, kGoalT0).terminal, c.terminal)
            << goal_phase_name(c.phase) << " outcome " << int(c.outcome);
    }
}

TEST(GoalState, SnapshotRoundsRetryAndDeadlineUpAndElapsedDown) {
    GoalController goal = goal::new_state(2, "ship it", 5, 600, kGoalT0);
    // Carried time adds to elapsed time only. It does not shorten the deadline, which stays 600 s
    // after the start.
    goal.elapsed_carry_secs = 40;
    goal.recovery_kind = GoalRecoveryKind::Provider;
    goal.recovery_attempt = 2;
    goal.recovery_max_attempts = 12;
    const Clock::MonoTime now = kGoalT0 + milliseconds(10'900);

    struct Case {
        Clock::MonoTime retry_at;
        std::uint64_t retry_in_secs;
    };
    // Rounding up keeps a wait that is still running from showing as 0: 1.2 s becomes 2. A retry
    // time that is due or past gives 0 instead of wrapping the unsigned value.
    const Case cases[] = {
        {now + milliseconds(1200), 2}, {now + seconds(3), 3}, {now, 0}, {now - seconds(4), 0}};
    for (const Case& c : cases) {
        goal.retry_at = c.retry_at;
        const GoalProgress progress = goal::progress_snapshot(goal, now);
        ASSERT_TRUE(progress.recovery);
        EXPECT_EQ(progress.recovery->retry_in_secs, c.retry_in_secs);
        EXPECT_EQ(progress.recovery->attempt, 2U);
        EXPECT_EQ(progress.recovery->max_attempts, 12U);
    }
    // Recovery is still reported without a retry time, because its presence follows from the
    // recovery kind; only the countdown falls to 0.
    goal.retry_at.reset();
    const GoalProgress progress = goal::progress_snapshot(goal, now);
    EXPECT_EQ(progress.recovery->retry_in_secs, 0U);
    EXPECT_EQ(progress.elapsed_secs, 50U) << "10.9 s truncated plus the carried 40";
    EXPECT_EQ(progress.report.remaining_time_secs, std::optional<std::uint64_t>(590)) << "589.1 s rounded up";
    EXPECT_EQ(progress.report.time_limit_secs, 600U);
    EXPECT_EQ(progress.max_rounds, std::optional<std::uint32_t>(5));

    EXPECT_EQ(goal::progress_snapshot(goal, kGoalT0 + seconds(700)).report.remaining_time_secs,
              std::optional<std::uint64_t>(0))
        << "a passed deadline is 0, not none";
    // Zero rounds and zero seconds mean no limit. The optional fields become empty, while
    // time_limit_secs keeps the plain 0.
    const GoalController unbounded = goal::new_state(3, "ship it", 0, 0, kGoalT0);
    const GoalProgress free_progress = goal::progress_snapshot(unbounded, kGoalT0 + seconds(5));
    EXPECT_EQ(free_progress.report.remaining_time_secs, std::nullopt);
    EXPECT_EQ(free_progress.report.time_limit_secs, 0U);
    EXPECT_EQ(free_progress.max_rounds, std::nullopt);
    EXPECT_EQ(free_progress.recovery, std::nullopt);
}

TEST(GoalState, WaitingCountsOnceInWholeSeconds) {
    GoalController goal = goal::new_state(4, "ship it", 0, 0, kGoalT0);
    goal.waiting_secs = 5;
    goal.waiting_since = kGoalT0;
    goal.recovery_kind = GoalRecoveryKind::Provider;
    goal.retry_at = kGoalT0 + seconds(90);
    goal.expand_evidence_next = true;
    goal.waiting_for_background = true;
    // This copy is taken before reset_recovery replaces the member; it shares the cancellation
    // state, so it can show that work holding the old token is told to stop.
    const async::CancelToken old_recovery = goal.recovery_token;
    // The open wait lasts 75.6 s and counts as 75 whole seconds; with the 5 already stored, that
    // makes 80.
    const Clock::MonoTime now = kGoalT0 + milliseconds(75'600);

    EXPECT_EQ(goal::progress_snapshot(goal, now).report.waiting_secs, 80U) << "the open interval counts in snapshots";
    goal::reset_recovery(goal, now);
    EXPECT_EQ(goal.waiting_secs, 80U);
    EXPECT_EQ(goal.waiting_since, std::nullopt);
    // If waiting_since had survived the first reset, this later call would count the interval a
    // second time.
    goal::reset_recovery(goal, now + seconds(30));
    EXPECT_EQ(goal.waiting_secs, 80U) << "a closed interval is not added again";

    EXPECT_TRUE(old_recovery.is_cancelled());
    EXPECT_FALSE(goal.recovery_token.is_cancelled());
    // Two resets have run by now, and the generation has moved on with each.
    EXPECT_EQ(goal.recovery_generation, 2U);
    EXPECT_EQ(goal.recovery_kind, std::nullopt);
    EXPECT_EQ(goal.retry_at, std::nullopt);
    EXPECT_FALSE(goal.expand_evidence_next);
    EXPECT_FALSE(goal.waiting_for_background) << "the goal moved on from its wait";
    goal.goal_token.cancel();
    EXPECT_TRUE(goal.recovery_token.is_cancelled()) << "the new recovery token is a child of the goal token";
}

TEST(GoalState, UsageSaturatesAndCachedCountsOnlyInUsage) {
    GoalController goal = goal::new_state(5, "ship it", 0, 0, kGoalT0);
    // The total is input plus output, 100 + 20 = 120; the 7 cached tokens appear only in the usage
    // breakdown.
    goal::add_usage(goal, 100, 20, 7);
    EXPECT_EQ(goal.tokens, 120U);
    EXPECT_EQ(goal.usage, (GoalTokenUsage{100, 20, 7}));

    // Each counter starts so close to the top that its addition would overflow: the total has room
    // for 50 but gets 30 + 40 = 70. All must stop at the maximum, as wrapping would make a heavy
    // user look almost idle.
    goal.tokens = kU64Top - 50;
    goal.usage = GoalTokenUsage{kU64Top - 1, kU64Top, kU64Top - 3};
    goal::add_usage(goal, 30, 40, 9);
    EXPECT_EQ(goal.tokens, kU64Top);
    EXPECT_EQ(goal.usage, (GoalTokenUsage{kU64Top, kU64Top, kU64Top}));

    // A missing breakdown stays missing instead of restarting from zero, which would pass partial
    // figures off as complete. The total still grows, by 1 + 2.
    goal.usage.reset();
    goal.tokens = 0;
    goal::add_usage(goal, 1, 2, 3);
    EXPECT_EQ(goal.tokens, 3U);
    EXPECT_EQ(goal.usage, std::nullopt);
}

TEST(GoalState, EndPauseAndCapSetPhaseOutcomeAndReason) {
    GoalController goal = goal::new_state(6, "ship it", 3, 0, kGoalT0);
    goal.round = 3;
    goal.recovery_context_pending = true;
    // Stopping at a cap reports Stopped but leaves the goal token uncancelled, unlike the pause
    // that follows.
    goal::pause_at_cap(goal, "已达轮数预算（3 轮）· 继续对话即推进", kGoalT0);
    GoalProgress progress = goal::progress_snapshot(goal, kGoalT0);
    EXPECT_EQ(progress.phase, GoalPhase::PausedAtCap);
    EXPECT_EQ(progress.terminal, GoalOutcome::Stopped);
    EXPECT_FALSE(progress.active);
    EXPECT_FALSE(goal.recovery_context_pending);
    EXPECT_FALSE(goal.goal_token.is_cancelled());

    // Pausing after the cap must also erase the earlier Stopped outcome, otherwise the snapshot
    // would still report a terminal result.
    goal::pause(goal, "paused by user; continue the conversation to resume", kGoalT0);
    progress = goal::progress_snapshot(goal, kGoalT0);
    EXPECT_EQ(progress.phase, GoalPhase::Paused);
    EXPECT_EQ(progress.terminal, std::nullopt);
    EXPECT_EQ(progress.last_reason, "paused by user; continue the conversation to resume");
    EXPECT_TRUE(goal.goal_token.is_cancelled());

    goal::end_goal(goal, GoalOutcome::Cancelled, "stopped", kGoalT0);
    progress = goal::progress_snapshot(goal, kGoalT0);
    EXPECT_EQ(progress.phase, GoalPhase::Ended);
    EXPECT_EQ(progress.terminal, GoalOutcome::Cancelled);
    EXPECT_EQ(progress.last_reason, "stopped");
}

TEST(GoalState, AwaitingEvaluationShowsAtMostTenAttempts) {
    GoalController goal = goal::new_state(7, "ship it", 0, 0, kGoalT0);
    GoalRecoverySettings settings;
    settings.evaluator_max_attempts = 25;
    goal::apply_recovery_settings(goal, settings);
    goal.provider_episode.short_attempts = 4;
    // At the maximum, one more increment would wrap to 0, so this shows that marking the goal as
    // awaiting evaluation does not count as an attempt.
    goal.evaluator_attempts = std::numeric_limits<std::uint32_t>::max();
    // The call returns the configured 25, whereas the snapshot below shows 10 as the maximum. It
    // also clears the provider episode, so earlier provider failures do not carry over.
    EXPECT_EQ(goal::mark_awaiting_evaluation(goal, kGoalT0), 25U);
    EXPECT_TRUE(goal.evaluation_ready);
    EXPECT_EQ(goal.evaluator_attempts, std::numeric_limits<std::uint32_t>::max());
    EXPECT_EQ(goal.provider_episode, GoalRecoveryEpisode{});
    const GoalProgress progress = goal::progress_snapshot(goal, kGoalT0);
    EXPECT_EQ(progress.recovery, (GoalRecoveryProgress{GoalRecoveryKind::Evaluator, 0, 10, 0}));

    const GoalController fresh = goal::new_state(8, "ship it", 0, 0, kGoalT0);
    EXPECT_EQ(fresh.recovery_settings, GoalRecoverySettings{});
    EXPECT_EQ(fresh.recovery_settings.max_attempts, 12U);
    EXPECT_EQ(fresh.recovery_settings.evaluator_timeout_secs, 600U);
    EXPECT_FALSE(fresh.recovery_settings.long_wait);
}

TEST(GoalState, RestoredGoalIsPausedOrAtItsTimeCap) {
    GoalProgress saved;
    // Saved as active and pursuing, yet it must come back paused with a cancelled token: restoring
    // alone never sets work going again.
    saved.active = true;
    saved.phase = GoalPhase::Pursuing;
    saved.round = 4;
    saved.max_rounds = 9;
    saved.condition = "ship it";
    saved.evaluation_ready = true;
    saved.report.time_limit_secs = 600;
    saved.report.tool_calls = 11;
    saved.report.tokens = 900;
    saved.report.usage = GoalTokenUsage{600, 300, 50};
    saved.report.waiting_secs = 12;

    // One second of the 600 is left, so the new deadline is the restore time plus 1 s. The 599 s
    // live on as carried elapsed time.
    saved.elapsed_secs = 599;
    GoalController goal = goal::restore_from_checkpoint(42, saved, kGoalT0);
    EXPECT_EQ(goal.serial, 42U);
    EXPECT_EQ(goal.phase, GoalPhase::Paused);
    EXPECT_EQ(goal.last_reason, std::string(kRestoredPausedReason));
    EXPECT_EQ(goal.deadline, kGoalT0 + seconds(1));
    EXPECT_TRUE(goal.goal_token.is_cancelled());
    GoalProgress progress = goal::progress_snapshot(goal, kGoalT0);
    EXPECT_EQ(progress.elapsed_secs, 599U);
    EXPECT_EQ(progress.round, 4U);
    EXPECT_EQ(progress.max_rounds, std::optional<std::uint32_t>(9));
    EXPECT_EQ(progress.report.time_limit_secs, 600U) << "the original budget, not the remaining one";
    EXPECT_EQ(progress.report.tool_calls, 11U);
    EXPECT_EQ(progress.report.tokens, 900U);
    EXPECT_EQ(progress.report.usage, saved.report.usage);
    EXPECT_EQ(progress.report.waiting_secs, 12U);
    EXPECT_TRUE(progress.evaluation_ready);

    // With 600 of 600 seconds used nothing remains, so the goal returns at its cap with outcome
    // Stopped instead of merely paused.
    saved.elapsed_secs = 600;
    goal = goal::restore_from_checkpoint(43, saved, kGoalT0);
    EXPECT_EQ(goal.phase, GoalPhase::PausedAtCap);
    EXPECT_EQ(goal.outcome, static_cast<std::uint8_t>(GoalOutcome::Stopped));
    EXPECT_EQ(goal.last_reason, std::string(kRestoredAtTimeCapReason));

    // elapsed_secs is still 600 here, so the elapsed arithmetic alone would put the goal at its
    // cap again.
    saved.report.remaining_time_secs = 30;
    goal = goal::restore_from_checkpoint(44, saved, kGoalT0);
    EXPECT_EQ(goal.phase, GoalPhase::Paused) << "a recorded remaining time wins over the elapsed arithmetic";
    EXPECT_EQ(goal.deadline, kGoalT0 + seconds(30));
}

TEST(GoalState, ResumingKeepsAPausedGoalsRoundButStartsOneAtItsCapOver) {
    struct Case {
        const char* name;
        bool at_cap;
        std::uint64_t time_limit_secs;
        std::uint32_t round;
        std::optional<std::uint64_t> remaining;
    };
    // The snapshot is taken 501.1 s after the start. A paused goal keeps its deadline at 600 s,
    // leaving 98.9 s, shown as 99. A goal at its cap gets a new budget from the resume, leaving
    // 599.6 s, shown as 600, and its round restarts at 0.
    const Case cases[] = {
        {"paused, with a time budget", false, 600, 4, 99},  // the old deadline stands
        {"at its cap, with a time budget", true, 600, 0, 600},
        {"at its cap, without one", true, 0, 0, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GoalController goal = goal::new_state(1, "ship it", 10, c.time_limit_secs, kGoalT0);
        goal.round = 4;
        goal.rounds_without_new_evidence = 2;
        goal.recovery_context_pending = true;
        goal.provider_episode.short_attempts = 3;
        // Kept to show that the generation has advanced by the end of the resume, which lets
        // results from before it be told apart.
        const std::uint64_t epoch = goal.recovery_generation;
        if (c.at_cap) goal::pause_at_cap(goal, "cap", kGoalT0);
        else goal::pause(goal, "paused", kGoalT0);

        const Clock::MonoTime later = kGoalT0 + milliseconds(500'700);
        goal::resume(goal, later);
        EXPECT_TRUE(goal.active);
        EXPECT_EQ(goal.phase, GoalPhase::Pursuing);
        EXPECT_EQ(goal.outcome, kNoGoalOutcome);
        EXPECT_EQ(goal.last_reason, std::nullopt);
        EXPECT_FALSE(goal.recovery_context_pending);
        EXPECT_EQ(goal.rounds_without_new_evidence, 0U);
        EXPECT_GT(goal.recovery_generation, epoch);
        // Pausing cancelled the goal token, and a recovery token derived from a cancelled parent
        // would be cancelled from birth, so resuming needs a live parent first.
        EXPECT_FALSE(goal.recovery_token.is_cancelled()) << "work started after the resume is not cancelled at once";
        EXPECT_EQ(goal.round, c.round);
        // Provider failures from before a plain pause still count, while a goal resumed from its
        // cap begins with a clean episode.
        EXPECT_EQ(goal.provider_episode.short_attempts, c.at_cap ? 0U : 3U);
        const GoalProgress progress = goal::progress_snapshot(goal, later + milliseconds(400));
        // Elapsed time is 500.7 + 0.4 = 501.1 s. Dropping the fraction at the pause or resume
        // would give 500.
        EXPECT_EQ(progress.elapsed_secs, 501U) << "the 0.7 s left over still counts";
        EXPECT_EQ(progress.report.remaining_time_secs, c.remaining);
    }
}

TEST(GoalState, ConditionSizeLimit) {
    // The limit is inclusive and counts bytes, so multi-byte text reaches it with fewer
    // characters. An empty result means accepted; one byte more returns the message.
    EXPECT_EQ(goal::check_condition_size(std::string(kMaxGoalConditionBytes, 'x')), std::nullopt);
    EXPECT_EQ(goal::check_condition_size(std::string(kMaxGoalConditionBytes + 1, 'x')),
              "goal condition exceeds 32768 bytes");
}

}  // namespace
}  // namespace quorvel::coding::runtime
