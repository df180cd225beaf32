// The goal recovery back-off: its tiers, limits, windows, the goal's deadline, and what a scheduled
// retry shows; the pause after giving up; and the wake-up timer.
#include <gtest/gtest.h>

#include <limits>
#include <thread>

#include "base/async/runtime.hpp"
#include "coding/runtime/goal_backoff.hpp"
#include "coding/runtime/goal_wakeup_timer.hpp"

namespace quorvel::coding::runtime {
namespace {

// Drives the recovery scheduler from fixed instants and checks the waits it hands out along with
// the state it leaves in the goal. A helper builds a fresh goal, another supplies a constant
// jitter so that waits are exact numbers, and a third calls the scheduler repeatedly until it
// refuses. Instants are offsets from this start, so limits such as 1'799 and 1'800 seconds can be
// tested to the second. The last two tests run the wake-up timer itself on a runtime, while a
// second thread moves a manual clock.
const Clock::MonoTime kBackoffStart = Clock::MonoTime(std::chrono::hours(5));

// Ignores the argument it is called with and gives the same factor each time, in thousandths of
// the step: 1'000 keeps the full step, and 900 turns 30 s into 27 s.
BackoffJitter fixed_jitter(std::uint32_t per_mille) {
    return [per_mille](std::uint32_t) { return per_mille; };
}

// The goal has serial 7, which the ticket checks below rely on, and no round budget. A time limit
// of 0 leaves it without a deadline, so attempts and windows alone decide.
GoalController backoff_goal(std::uint64_t time_limit_secs = 0) {
    return goal::new_state(7, "ship it", 0, time_limit_secs, kBackoffStart);
}

// The waits of consecutive calls at one instant, until the first that is not scheduled.
std::vector<std::uint64_t> scheduled_waits(GoalController& g, GoalRecoveryKind kind, std::uint32_t per_mille,
                                           std::size_t most = 200) {
    // No time passes between the calls, so a list ends at an attempt limit and not because a
    // window ran out. The bound keeps a schedule that never refuses from looping forever, but it
    // also cuts longer lists, so it must exceed the expected length.
    std::vector<std::uint64_t> out;
    for (std::size_t i = 0; i < most; ++i) {
        const RecoverySchedule s = goal::schedule_recovery(g, kind, std::nullopt, kBackoffStart, fixed_jitter(per_mille));
        // A refusal can still carry a delay, as the deadline test shows with 30 s, so the flag
        // decides and not the number. The goal keeps the fields of its last scheduled retry, which
        // callers read afterwards.
        if (!s.scheduled) break;
        out.push_back(s.delay_secs);
    }
    return out;
}

TEST(GoalBackoff, DefaultProviderWaitsDoubleToTheCeilingWithinTheJitter) {
    GoalController at_most = backoff_goal();
    // The steps are 30, 60, 120, 240, then 480 held to 300. Twelve entries are the default
    // provider limit. They add up to 2'850 s, more than the 1'800 s window, yet all are scheduled:
    // the window is measured by the clock, not by the sum of the waits.
    EXPECT_EQ(scheduled_waits(at_most, GoalRecoveryKind::Provider, 1'000),
              (std::vector<std::uint64_t>{30, 60, 120, 240, 300, 300, 300, 300, 300, 300, 300, 300}));
    GoalController at_least = backoff_goal();
    // The factor is applied after the ceiling: 300 s at 0.8 gives 240. Applied before it, the
    // fifth step would be 480 at 0.8, or 384, and would end up at 300.
    EXPECT_EQ(scheduled_waits(at_least, GoalRecoveryKind::Provider, 800),
              (std::vector<std::uint64_t>{24, 48, 96, 192, 240, 240, 240, 240, 240, 240, 240, 240}));
    // A source outside the range is held to it.
    GoalController clamped = backoff_goal();
    // A factor of 5 acts as 800, so the first step of 30 s becomes 24 s and not 0.
    EXPECT_EQ(scheduled_waits(clamped, GoalRecoveryKind::Provider, 5, 1), std::vector<std::uint64_t>{24});

    // The random source stays within 0.8 to 1.0 of the step and reaches both ends.
    GoalController random = backoff_goal();
    const BackoffJitter jitter = random_backoff_jitter();
    // The two bounds start crossed over, so each has to be moved by a real draw. A draw below 800
    // or above 1'000 would show up as well, since the final values are compared exactly.
    std::uint32_t lowest = 1'000;
    std::uint32_t highest = 800;
    for (int i = 0; i < 20'000; ++i) {
        const std::uint32_t f = jitter(1);
        lowest = std::min(lowest, f);
        highest = std::max(highest, f);
    }
    EXPECT_EQ(lowest, 800U);
    EXPECT_EQ(highest, 1'000U);
    // Without a jitter argument the exact wait is unknown, but a first step of 30 s must land
    // between 24 and 30.
    const RecoverySchedule first = goal::schedule_recovery(random, GoalRecoveryKind::Provider, std::nullopt, kBackoffStart);
    EXPECT_TRUE(first.scheduled);
    EXPECT_GE(first.delay_secs, 24U);
    EXPECT_LE(first.delay_secs, 30U);
}

TEST(GoalBackoff, AScheduledRetryResetsPendingWorkButKeepsTheEvidenceFlag) {
    GoalController g = backoff_goal();
    g.expand_evidence_next = true;
    // The copy has to be taken before the call, which gives the goal a fresh token. The copy still
    // sees the old token being cancelled, and that is what stops a timer already waiting on it.
    const async::CancelToken old_token = g.recovery_token;
    const std::uint64_t old_generation = g.recovery_generation;
    // Ten seconds after the goal's start, so the time stamps checked below can't be mistaken for
    // the start itself.
    const Clock::MonoTime now = kBackoffStart + std::chrono::seconds(10);
    const RecoverySchedule s = goal::schedule_recovery(g, GoalRecoveryKind::Evaluator, std::nullopt, now, fixed_jitter(900));
    // The first step of 30 s at 900 thousandths is 27 s, and the same 27 must appear in the reason
    // text, the retry time and the stored delay.
    EXPECT_EQ(s, (RecoverySchedule{27, true}));
    EXPECT_EQ(g.last_reason, "recovering Evaluator: attempt 1/3, retry in 27s");
    EXPECT_EQ(g.retry_at, now + std::chrono::seconds(27));
    EXPECT_EQ(g.waiting_since, now);
    EXPECT_EQ(g.retry_delay_secs, 27U);
    EXPECT_EQ(g.recovery_attempt, 1U);
    EXPECT_EQ(g.recovery_max_attempts, 3U);
    EXPECT_EQ(g.recovery_kind, GoalRecoveryKind::Evaluator);
    EXPECT_TRUE(g.expand_evidence_next);
    EXPECT_TRUE(old_token.is_cancelled());
    EXPECT_FALSE(g.recovery_token.is_cancelled());
    // A higher generation makes tickets issued for the earlier recovery stale, in addition to the
    // cancelled token.
    EXPECT_GT(g.recovery_generation, old_generation);
    EXPECT_EQ(g.evaluator_episode.first_failure_at, now);
    // The two kinds keep separate episodes, so an evaluator failure uses up none of the provider's
    // attempts or time.
    EXPECT_EQ(g.provider_episode, GoalRecoveryEpisode{});
}

TEST(GoalBackoff, SettingsShapeTheStepsAndTheLimits) {
    struct Case {
        const char* name;
        std::uint64_t base;
        std::uint64_t ceiling;
        std::uint32_t evaluator_max;
        std::uint32_t provider_max;
        GoalRecoveryKind kind;
        std::uint32_t per_mille;
        std::vector<std::uint64_t> waits;  // every scheduled wait, in order
    };
    // Parentheses matter here: they make ten elements of value 1, where braces would make the two
    // elements 10 and 1.
    const std::vector<std::uint64_t> ten_ones(10, 1);
    // Fractions round up: steps of 1, 2 and 4 at 0.8 are 0.8, 1.6 and 3.2, which give 1, 2 and 4.
    // A ceiling below the base is raised to the base, hence three waits of 100, and no step
    // exceeds an hour, hence 7'200 becomes 3'600. A limit of 0 allows no retry at all.
    const std::vector<Case> cases = {
        {"base 0 reads as 1", 0, 300, 3, 12, GoalRecoveryKind::Evaluator, 800, {1, 2, 4}},
        {"base and ceiling 0", 0, 0, 10, 12, GoalRecoveryKind::Evaluator, 800, ten_ones},
        {"base 5", 5, 3'600, 3, 12, GoalRecoveryKind::Evaluator, 1'000, {5, 10, 20}},
        {"ceiling below base", 100, 10, 3, 12, GoalRecoveryKind::Evaluator, 1'000, {100, 100, 100}},
        {"base above an hour", 7'200, 9'000, 3, 12, GoalRecoveryKind::Evaluator, 1'000, {3'600, 3'600, 3'600}},
        {"evaluator limit 0", 30, 300, 0, 12, GoalRecoveryKind::Evaluator, 1'000, {}},
        {"evaluator limit 1", 30, 300, 1, 12, GoalRecoveryKind::Evaluator, 1'000, {30}},
        {"provider limit 0", 30, 300, 3, 0, GoalRecoveryKind::Provider, 1'000, {}},
    };
    for (const Case& c : cases) {
        GoalController g = backoff_goal();
        g.recovery_settings.base_delay_secs = c.base;
        g.recovery_settings.max_delay_secs = c.ceiling;
        g.recovery_settings.evaluator_max_attempts = c.evaluator_max;
        g.recovery_settings.max_attempts = c.provider_max;
        // The default window of 1'800 s would refuse the hour-long waits in the table. Two days
        // act as one day, which leaves room for them.
        g.recovery_settings.max_elapsed_secs = 86'400 * 2;
        // With the long wait switched on, the rows also show that the evaluator doesn't use it and
        // that a provider limit of 0 isn't a shortcut into it.
        g.recovery_settings.long_wait = config::GoalLongWaitConfig{};
        EXPECT_EQ(scheduled_waits(g, c.kind, c.per_mille), c.waits) << c.name;
    }

    // Limits above their caps act as the caps.
    GoalController many_evaluations = backoff_goal();
    // Fifty acts as 10, and the capped number is also what the goal reports as its maximum.
    many_evaluations.recovery_settings.evaluator_max_attempts = 50;
    many_evaluations.recovery_settings.max_delay_secs = 30;
    EXPECT_EQ(scheduled_waits(many_evaluations, GoalRecoveryKind::Evaluator, 1'000).size(), 10U);
    EXPECT_EQ(many_evaluations.recovery_max_attempts, 10U);
    GoalController many_provider = backoff_goal();
    many_provider.recovery_settings.max_attempts = 500;
    many_provider.recovery_settings.base_delay_secs = 1;
    many_provider.recovery_settings.max_delay_secs = 1;
    // The bound of 1'000 lies above the configured 500, so an uncapped limit would show up as 500
    // here instead of being cut off by the helper's default of 200.
    EXPECT_EQ(scheduled_waits(many_provider, GoalRecoveryKind::Provider, 1'000, 1'000).size(), 100U);
    EXPECT_EQ(many_provider.last_reason, "recovering Provider: attempt 100/100, retry in 1s");
}

TEST(GoalBackoff, ARetryAfterHintRaisesTheWaitAndMaySkipTheShortTier) {
    GoalController hinted = backoff_goal();
    // The hint of 500 s beats the jittered step of 24 s. It is neither shortened by the factor of
    // 0.8, which would give 400, nor held to the 300 s ceiling.
    EXPECT_EQ(goal::schedule_recovery(hinted, GoalRecoveryKind::Provider, 500, kBackoffStart, fixed_jitter(800)),
              (RecoverySchedule{500, true}));
    EXPECT_EQ(hinted.last_reason, "recovering Provider: attempt 1/12, retry in 500s");

    // A wait as long as the remaining short window: the evaluator gives up ...
    GoalController evaluator = backoff_goal();
    evaluator.recovery_settings.long_wait = config::GoalLongWaitConfig{};
    // A wait must end before the window does. With the whole 1'800 s still left, a wait of 1'800 s
    // ends exactly at the limit and is refused, even though a long wait is configured.
    EXPECT_FALSE(goal::schedule_recovery(evaluator, GoalRecoveryKind::Evaluator, 1'800, kBackoffStart, fixed_jitter(800))
                     .scheduled);
    EXPECT_EQ(evaluator.recovery_kind, std::nullopt);
    // ... the provider goes to the long wait, or gives up without one.
    GoalController provider = backoff_goal();
    provider.recovery_settings.long_wait = config::GoalLongWaitConfig{};
    EXPECT_EQ(goal::schedule_recovery(provider, GoalRecoveryKind::Provider, 1'800, kBackoffStart, fixed_jitter(800)),
              (RecoverySchedule{1'800, true}));
    // The total is the short attempts already made plus the long limit. None were made here, so it
    // reads 32 and not 44.
    EXPECT_EQ(provider.last_reason, "recovering Provider: attempt 1/32, retry in 1800s");
    GoalController no_long_wait = backoff_goal();
    EXPECT_FALSE(goal::schedule_recovery(no_long_wait, GoalRecoveryKind::Provider, 1'800, kBackoffStart, fixed_jitter(800))
                     .scheduled);

    // The short window counts from the episode's first failure.
    GoalController late = backoff_goal();
    EXPECT_TRUE(goal::schedule_recovery(late, GoalRecoveryKind::Evaluator, std::nullopt, kBackoffStart, fixed_jitter(1'000))
                    .scheduled);
    // The second step is 60 s, and 1'740 + 60 reaches 1'800 exactly. The wait alone is short, so
    // what refuses it is the time since the first failure.
    EXPECT_FALSE(goal::schedule_recovery(late, GoalRecoveryKind::Evaluator, std::nullopt,
                                         kBackoffStart + std::chrono::seconds(1'740), fixed_jitter(1'000))
                     .scheduled);
}

// A server's wait beyond every window is never scheduled, however large: no wait wraps into a
// short one, and the goal shows no retry time from such a wait.
TEST(GoalBackoff, AServerWaitBeyondEveryWindowIsNeverScheduled) {
    struct Case {
        const char* name;
        GoalRecoveryKind kind;
        bool long_wait;
    };
    // The smallest hint equals a whole day, the most any window can span. 9'223'372'037 s is the
    // first whole second that no longer fits a signed 64-bit count of nanoseconds, and the last
    // values overflow in coarser units too, so the limit check must come before any conversion.
    const std::vector<std::uint64_t> hints = {86'400, 31'536'000, 1'000'000'000'000ULL, 9'223'372'037ULL,
                                              std::numeric_limits<std::uint64_t>::max() / 1'000,
                                              std::numeric_limits<std::uint64_t>::max()};
    for (const Case& c : {Case{"provider", GoalRecoveryKind::Provider, false},
                          Case{"provider with a long wait", GoalRecoveryKind::Provider, true},
                          Case{"evaluator", GoalRecoveryKind::Evaluator, true}}) {
        for (const std::uint64_t hint : hints) {
            SCOPED_TRACE(::testing::Message() << c.name << ", wait " << hint);
            GoalController g = backoff_goal();
            // The long wait has to be switched on for the provider to reach the second window
            // check; without it the first check already ends the recovery.
            if (c.long_wait) g.recovery_settings.long_wait = config::GoalLongWaitConfig{};
            const RecoverySchedule s = goal::schedule_recovery(g, c.kind, hint, kBackoffStart, fixed_jitter(1'000));
            EXPECT_FALSE(s.scheduled);
            EXPECT_EQ(g.recovery_kind, std::nullopt);
            EXPECT_EQ(g.retry_at, std::nullopt);
            EXPECT_EQ(g.last_reason, std::nullopt);
        }
    }
}

TEST(GoalBackoff, TheEvaluatorStopsAtItsLimitEvenWithALongWait) {
    GoalController g = backoff_goal();
    g.recovery_settings.long_wait = config::GoalLongWaitConfig{};
    EXPECT_EQ(scheduled_waits(g, GoalRecoveryKind::Evaluator, 1'000), (std::vector<std::uint64_t>{30, 60, 120}));
    // The refused fourth call is not counted in either tier.
    EXPECT_EQ(g.evaluator_episode.short_attempts, 3U);
    EXPECT_EQ(g.evaluator_episode.long_attempts, 0U);
}

TEST(GoalBackoff, ASpentProviderShortTierEntersTheLongWait) {
    GoalController g = backoff_goal();
    g.recovery_settings.long_wait = config::GoalLongWaitConfig{};
    // Twelve calls use up the default short tier while its time window is still open, so the
    // change of tier below comes from the count.
    for (int i = 0; i < 12; ++i)
        ASSERT_TRUE(goal::schedule_recovery(g, GoalRecoveryKind::Provider, std::nullopt, kBackoffStart, fixed_jitter(900))
                        .scheduled);
    const Clock::MonoTime later = kBackoffStart + std::chrono::seconds(100);
    // The total is now 12 short attempts plus 32 long ones, and the numbering carries on at 13.
    // The long window starts at this call and not at the first failure, 100 s earlier.
    EXPECT_EQ(goal::schedule_recovery(g, GoalRecoveryKind::Provider, std::nullopt, later, fixed_jitter(900)),
              (RecoverySchedule{900, true}));
    EXPECT_EQ(g.last_reason, "recovering Provider: attempt 13/44, retry in 900s");
    EXPECT_EQ(g.recovery_attempt, 13U);
    EXPECT_EQ(g.recovery_max_attempts, 44U);
    EXPECT_EQ(g.provider_episode.long_wait_started_at, later);
    // A larger hint wins over the interval; the numbering goes on.
    EXPECT_EQ(goal::schedule_recovery(g, GoalRecoveryKind::Provider, 1'200, later, fixed_jitter(900)),
              (RecoverySchedule{1'200, true}));
    EXPECT_EQ(g.last_reason, "recovering Provider: attempt 14/44, retry in 1200s");

    // The long window (8 hours by default) counts from the long wait's start.
    EXPECT_FALSE(goal::schedule_recovery(g, GoalRecoveryKind::Provider, std::nullopt,
                                         later + std::chrono::seconds(28'800 - 900), fixed_jitter(900))
                     .scheduled);
    // The long count has its own limit.
    GoalController counted = backoff_goal();
    // A provider limit of 0 turns its recovery off altogether: the long wait doesn't step in for a
    // short tier that was never allowed.
    counted.recovery_settings.max_attempts = 0;
    counted.recovery_settings.long_wait = config::GoalLongWaitConfig{};
    EXPECT_FALSE(goal::schedule_recovery(counted, GoalRecoveryKind::Provider, std::nullopt, kBackoffStart).scheduled);
    GoalController two = backoff_goal();
    two.recovery_settings.max_attempts = 1;
    // One short attempt is followed by two long ones, which makes three in total. The interval of
    // 10 s is raised to 60 s, so the waits are 30, 60, 60.
    two.recovery_settings.long_wait = config::GoalLongWaitConfig{2, 28'800, 10};
    EXPECT_EQ(scheduled_waits(two, GoalRecoveryKind::Provider, 1'000), (std::vector<std::uint64_t>{30, 60, 60}));
    EXPECT_EQ(two.last_reason, "recovering Provider: attempt 3/3, retry in 60s");
}

TEST(GoalBackoff, AWaitThatReachesTheGoalDeadlineIsNotScheduled) {
    GoalController g = backoff_goal(30);
    // A retry after 30 s would fall on the deadline itself, so it is refused. The computed delay
    // is still returned and the attempt is still counted, but no pending recovery is shown. One
    // more second of limit is enough to schedule it.
    EXPECT_EQ(goal::schedule_recovery(g, GoalRecoveryKind::Provider, std::nullopt, kBackoffStart, fixed_jitter(1'000)),
              (RecoverySchedule{30, false}));
    EXPECT_EQ(g.provider_episode.short_attempts, 1U);
    EXPECT_EQ(g.recovery_kind, std::nullopt);
    EXPECT_EQ(g.last_reason, std::nullopt);
    GoalController roomy = backoff_goal(31);
    EXPECT_TRUE(goal::schedule_recovery(roomy, GoalRecoveryKind::Provider, std::nullopt, kBackoffStart, fixed_jitter(1'000))
                    .scheduled);
}

TEST(GoalBackoff, AtTheWakeUpTheRecoveryTimeBudgetIsTheWindowOfTheRunningTier) {
    const auto at = [](std::int64_t secs) { return kBackoffStart + std::chrono::seconds(secs); };
    GoalController g = backoff_goal();
    g.recovery_settings.long_wait = config::GoalLongWaitConfig{};
    EXPECT_TRUE(goal::recovery_time_spent(g, GoalRecoveryKind::Provider, at(0)));  // no failure recorded
    ASSERT_TRUE(goal::schedule_recovery(g, GoalRecoveryKind::Provider, std::nullopt, at(0), fixed_jitter(1'000)).scheduled);
    // The end of the window is inclusive: one second earlier there is still time, at 1'800 s there
    // is none.
    EXPECT_FALSE(goal::recovery_time_spent(g, GoalRecoveryKind::Provider, at(1'799)));
    EXPECT_TRUE(goal::recovery_time_spent(g, GoalRecoveryKind::Provider, at(1'800)));
    EXPECT_TRUE(goal::recovery_time_spent(g, GoalRecoveryKind::Evaluator, at(10)));  // the other episode

    // In the long wait the long window counts, from its own start; without a long wait setting it is spent.
    ASSERT_TRUE(goal::schedule_recovery(g, GoalRecoveryKind::Provider, 5'000, at(1'000), fixed_jitter(1'000)).scheduled);
    EXPECT_EQ(g.provider_episode.long_wait_started_at, at(1'000));
    EXPECT_FALSE(goal::recovery_time_spent(g, GoalRecoveryKind::Provider, at(1'000 + 28'799)));
    EXPECT_TRUE(goal::recovery_time_spent(g, GoalRecoveryKind::Provider, at(1'000 + 28'800)));
    // Just one second of the long window has passed at this point, so the missing setting alone
    // makes the budget count as spent.
    g.recovery_settings.long_wait.reset();
    EXPECT_TRUE(goal::recovery_time_spent(g, GoalRecoveryKind::Provider, at(1'001)));

    // Windows longer than a day act as a day.
    GoalController wide = backoff_goal();
    wide.recovery_settings.max_elapsed_secs = 1'000'000;
    ASSERT_TRUE(goal::schedule_recovery(wide, GoalRecoveryKind::Evaluator, std::nullopt, at(0), fixed_jitter(1'000)).scheduled);
    EXPECT_TRUE(goal::recovery_time_spent(wide, GoalRecoveryKind::Evaluator, at(86'400)));
}

TEST(GoalBackoff, OnlyAWakeUpForThePendingRecoveryOfTheLiveGoalIsCurrent) {
    GoalController g = backoff_goal();
    ASSERT_TRUE(goal::schedule_recovery(g, GoalRecoveryKind::Provider, std::nullopt, kBackoffStart, fixed_jitter(1'000)).scheduled);
    // The ticket holds an outer number, here 3, then the goal's serial and its recovery
    // generation. The checks below change one condition at a time, so each refusal has a single
    // cause.
    const GoalWakeup wakeup{{3, g.serial, g.recovery_generation}};
    EXPECT_TRUE(wakeup_is_current(&g, wakeup, 3, /*turn_held=*/true));
    EXPECT_FALSE(wakeup_is_current(nullptr, wakeup, 3, true));
    EXPECT_FALSE(wakeup_is_current(&g, wakeup, 4, true));
    EXPECT_FALSE(wakeup_is_current(&g, wakeup, 3, /*turn_held=*/false));
    EXPECT_FALSE(wakeup_is_current(&g, GoalWakeup{{3, g.serial + 1, g.recovery_generation}}, 3, true));
    GoalController inactive = g;
    inactive.active = false;
    EXPECT_FALSE(wakeup_is_current(&inactive, wakeup, 3, true));
    // The user's message resets the goal: the old wake-up no longer matches.
    goal::reset_recovery(g, kBackoffStart);
    EXPECT_FALSE(wakeup_is_current(&g, wakeup, 3, true));
    // The reset clears the pending kind as well as moving the generation on. Putting the kind back
    // shows that the generation alone is enough to reject the old ticket.
    g.recovery_kind = GoalRecoveryKind::Provider;
    EXPECT_FALSE(wakeup_is_current(&g, wakeup, 3, true));
}

TEST(GoalBackoff, RetainingParksTheGoalForTheUser) {
    GoalController g = backoff_goal();
    ASSERT_TRUE(goal::schedule_recovery(g, GoalRecoveryKind::Provider, std::nullopt, kBackoffStart, fixed_jitter(1'000))
                    .scheduled);
    // Copied before the goal is parked, to show that giving up also cancels the timer of the retry
    // still pending.
    const async::CancelToken pending = g.recovery_token;
    goal::retain(g, "provider recovery budget exhausted", kBackoffStart + std::chrono::seconds(5));
    EXPECT_FALSE(g.active);
    EXPECT_EQ(g.phase, GoalPhase::PausedAtCap);
    // The goal stores its outcome as a plain byte, so the enumerator is cast for the comparison.
    EXPECT_EQ(g.outcome, static_cast<std::uint8_t>(GoalOutcome::Stopped));
    EXPECT_EQ(g.last_reason, "provider recovery budget exhausted");
    EXPECT_TRUE(g.recovery_context_pending);
    EXPECT_TRUE(g.retained);
    EXPECT_EQ(g.recovery_kind, std::nullopt);
    EXPECT_TRUE(pending.is_cancelled());
}

TEST(GoalBackoff, AWakeUpArrivesAfterItsDelayUnlessItsTokenWasCancelled) {
    async::Runtime runtime;
    auto [sender, receiver] = async::make_unbounded_channel<GoalWakeup>();
    ManualClock clock;
    for (const bool cancel_first : {false, true}) {
        async::CancelToken token;
        // Time moves only once the timer is asleep, so the 45 s cover its whole delay. The cancel
        // comes before the advance, so the timer finds its token cancelled when the delay has
        // passed.
        std::thread driver([&] {
            clock.wait_for_sleepers(1);
            if (cancel_first) token.cancel();
            clock.advance(std::chrono::seconds(45));
        });
        runtime.block_on(goal_wakeup_timer(sender, {2, 7, 11}, token, 45, clock));
        driver.join();
        // The test still holds a sender, so the channel stays open and a blocking receive would
        // never return in the cancelled case.
        auto got = receiver.try_recv();
        if (cancel_first) {
            EXPECT_FALSE(got.has_value());
        } else {
            ASSERT_TRUE(got.has_value());
            EXPECT_EQ(got->ticket, (GoalTicket{2, 7, 11}));
        }
    }
}

// Lets the spawn run inside the runtime. The coroutine ends right after starting the timer, so the
// goal and the clock it points to must outlive the call, and the sender is moved on so that none
// stays behind here.
async::Task<void> start_goal_wakeup(async::Sender<GoalWakeup> wakeups, const GoalController* g, ManualClock* clock) {
    spawn_goal_wakeup(std::move(wakeups), 9, *g, 30, *clock);
    co_return;
}

TEST(GoalBackoff, ASpawnedWakeUpCarriesTheGoalTicketAndARecoveryResetCancelsIt) {
    async::Runtime runtime;
    ManualClock clock;
    GoalController g = backoff_goal();
    // Set by hand so the ticket can be predicted: 9 from the caller, serial 7 and generation 4.
    g.recovery_generation = 4;
    {
        auto [sender, receiver] = async::make_unbounded_channel<GoalWakeup>();
        // The manual clock blocks its sleeper's thread, which may be the starter's: advance from aside.
        std::thread driver([&] {
            clock.wait_for_sleepers(1);
            clock.advance(std::chrono::seconds(30));
        });
        runtime.block_on(start_goal_wakeup(std::move(sender), &g, &clock));
        driver.join();
        // The timer held the only sender: the channel closes once it has ended.
        const std::optional<GoalWakeup> got = runtime.block_on(receiver.recv());
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(got->ticket, (GoalTicket{9, 7, 4}));
        // With the sender gone, an empty result means the channel closed, which proves that
        // exactly one wake-up was sent.
        EXPECT_EQ(runtime.block_on(receiver.recv()), std::nullopt);
    }
    {
        auto [sender, receiver] = async::make_unbounded_channel<GoalWakeup>();
        std::thread driver([&] {
            clock.wait_for_sleepers(1);
            // The reset waits until the timer sleeps, so it hits a timer that is really pending.
            // Time then moves the full 30 s, and the channel still closes without a wake-up.
            goal::reset_recovery(g, kBackoffStart);
            clock.advance(std::chrono::seconds(30));
        });
        runtime.block_on(start_goal_wakeup(std::move(sender), &g, &clock));
        driver.join();
        EXPECT_EQ(runtime.block_on(receiver.recv()), std::nullopt);
    }
}

}  // namespace
}  // namespace quorvel::coding::runtime
