// Start-up phase records: their level at the 100 ms line, failed phases, and the timer on an injected clock.
#include "coding/runtime/startup_trace.hpp"

#include <gtest/gtest.h>

#include "coding/runtime/captured_start_log.hpp"

namespace quorvel::coding::runtime::startup {
namespace {

using namespace std::chrono_literals;

// Two tests pin the exact text that the startup trace writes. One hands durations straight to
// phase_finished, the other lets a PhaseTimer work them out from a ManualClock that the test moves
// by hand. Both read the records back through a CapturedStartLog that exists before the first
// record is written. Comparing whole lines fixes the level, the order of the fields and the
// rounding together.
TEST(StartupTrace, LevelFollowsDurationAndOutcome) {
    struct Case {
        std::chrono::nanoseconds elapsed;
        PhaseOutcome outcome;
        const char* line;
    };
    // The level follows the exact duration while the printed milliseconds are cut down: 100ms -
    // 1ns prints 99 and stays DEBUG, and 2s + 5ms + 999us prints 2005. An error is INFO even at 1
    // ms.
    const Case cases[] = {
        {99ms, PhaseOutcome::ok,
         "DEBUG quorvel_coding::startup: startup phase finished phase=\"mount\" elapsed_ms=99 outcome=\"ok\""},
        {100ms - 1ns, PhaseOutcome::finished,
         "DEBUG quorvel_coding::startup: startup phase finished phase=\"mount\" elapsed_ms=99 outcome=\"finished\""},
        {100ms, PhaseOutcome::ok,
         " INFO quorvel_coding::startup: startup phase finished phase=\"mount\" elapsed_ms=100 outcome=\"ok\""},
        {1s, PhaseOutcome::finished,
         " INFO quorvel_coding::startup: startup phase finished phase=\"mount\" elapsed_ms=1000 outcome=\"finished\""},
        {2s + 5ms + 999us, PhaseOutcome::ok,
         " INFO quorvel_coding::startup: startup phase finished phase=\"mount\" elapsed_ms=2005 outcome=\"ok\""},
        {1ms, PhaseOutcome::error,
         " INFO quorvel_coding::startup: startup phase finished phase=\"mount\" elapsed_ms=1 outcome=\"error\""},
    };
    for (const Case& c : cases) {
        // A fresh capture for each case, so that lines() holds just this case's record.
        start_testing::CapturedStartLog log;
        phase_finished("mount", c.elapsed, c.outcome);
        EXPECT_EQ(log.lines(), std::vector<std::string>{c.line});
    }
}

TEST(StartupTrace, TimerMeasuresOnTheInjectedClock) {
    ManualClock clock;
    start_testing::CapturedStartLog log;
    const PhaseTimer quick = phase_started("prepare", clock);
    clock.advance(99ms);
    quick.finish();
    // The clock has already moved by 99ms when this timer starts, yet its record says 100 and not
    // 199: a timer measures from its own start.
    const PhaseTimer slow = phase_started("mount", clock);
    clock.advance(100ms);
    slow.finish();
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{
                  "DEBUG quorvel_coding::startup: runtime startup phase started phase=\"prepare\"",
                  "DEBUG quorvel_coding::startup: startup phase finished phase=\"prepare\" elapsed_ms=99 "
                  "outcome=\"finished\"",
                  "DEBUG quorvel_coding::startup: runtime startup phase started phase=\"mount\"",
                  " INFO quorvel_coding::startup: startup phase finished phase=\"mount\" elapsed_ms=100 "
                  "outcome=\"finished\""}));
}

}  // namespace
}  // namespace quorvel::coding::runtime::startup
