// A goal between its rounds, through the runtime task: the evaluator's verdicts, the rule that
// stops rounds without new tool evidence, caps and failures at a round's end, and the wait for a
// background job the model asked to hear about.
#include "coding/runtime/goal_continuation.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "coding/runtime/background_job_notice.hpp"
#include "coding/runtime/goal_continuation_prompt.hpp"
#include "goal_continuation_rig.hpp"

namespace quorvel::coding::runtime {
namespace {

namespace gct = goal_continuation_test_detail;
namespace glc = goal_loop_checks;
using gct::GoalRig;
using gct::RigSetup;
using gct::RoundCall;
using kernel::StopReason;
using namespace std::chrono_literals;

// A round counts towards the stop when its calls bring nothing that an earlier round had not
// already shown. The first read is new, so four identical reads give one useful round and three
// empty ones, and the goal stops at the fourth. In the second case the edit in round three clears
// the single repeat of round two, and rounds four to six then make up the three.
TEST(GoalContinuation, RoundsThatOnlyRepeatEarlierReadsStopTheGoalAfterThree) {
    struct Case {
        const char* name;
        std::vector<bool> edits;  // per round: an edit, else the read of the first round again
    };
    const Case cases[] = {
        {"three repeated reads", {false, false, false, false}},
        {"an edit in between starts the count again", {false, false, true, false, false, false}},
    };
    const std::string stopped =
        "stopped: no new tool evidence for 3 consecutive rounds and the goal is still unmet. Check the blocker and "
        "provide a concrete next step.";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own rig, because the count of empty rounds, the event queue and the
        // recorded continuations would otherwise carry over from the case before.
        GoalRig rig;
        rig.start();
        const std::size_t rounds = c.edits.size();
        for (std::size_t r = 0; r < rounds; ++r) {
            rig.end_round({c.edits[r] ? gct::kEdit : gct::kRead});
            // The wait has to come before the answer: answer() takes the ticket of the latest
            // evaluation, and with none recorded its index would wrap below zero and the lookup
            // would throw.
            ASSERT_TRUE(rig.wait_for_evaluations(r + 1));
            rig.answer(EvaluatorVerdict::not_met("the build still fails"));
            // An unmet verdict starts another turn except after the last round, where the stop
            // takes its place. Turn numbers include the one from start(), so after round index 0
            // the test waits for a total of two turns.
            if (r + 1 < rounds) {
                ASSERT_TRUE(rig.wait_for_turns(static_cast<int>(r) + 2)) << "round " << r + 2;
            }
        }
        const auto events = rig.events_through_turn_end();
        const auto goals = glc::goal_records(events);
        ASSERT_FALSE(goals.empty());
        EXPECT_EQ(goals.back().terminal, GoalOutcome::Stopped);
        EXPECT_EQ(goals.back().phase, GoalPhase::Ended);
        EXPECT_EQ(goals.back().last_reason, stopped);
        // The goal's round number counts continuations, not turns: four turns leave it at 3, six
        // leave it at 5. The list of continuations below has the same length for the same reason.
        EXPECT_EQ(goals.back().round, rounds - 1);
        EXPECT_EQ(gct::notices(events), std::vector<std::string>{"goal " + stopped});
        const auto ends = gct::turn_ends(events);
        ASSERT_EQ(ends.size(), 1U) << "the earlier rounds went on without ending the run";
        EXPECT_EQ(ends[0].code, gct::code_of(StopReason::Stopped));
        EXPECT_EQ(rig.continuations(),
                  std::vector<std::string>(rounds - 1, goal::continuation_prompt("the build still fails", gct::kCondition)));
        // rig.phase is a copy taken by the latest settled_events() call, here the one inside
        // events_through_turn_end(), so it must be read after such a call and does not follow the
        // runtime by itself.
        EXPECT_EQ(rig.phase, RuntimePhase::Idle);
    }
}

// The engine's finished turn is not published at once. It stays held while the evaluator works,
// and the verdict releases it, so the test looks at the events on both sides of the verdict and
// then sends the verdict a second time.
TEST(GoalContinuation, AMetVerdictSatisfiesTheGoalAndEndsItsHeldTurnOnce) {
    GoalRig rig;
    rig.start();
    rig.end_round({gct::kEdit});
    ASSERT_TRUE(rig.wait_for_evaluations(1));
    // Settling here also takes the records published before the verdict, which is why exactly one
    // goal record can be demanded afterwards.
    const auto waiting = rig.settled_events();
    EXPECT_TRUE(gct::turn_ends(waiting).empty()) << "the round's end waits for the verdict";
    ASSERT_FALSE(glc::goal_records(waiting).empty());
    EXPECT_TRUE(glc::goal_records(waiting).back().evaluation_ready);

    // The outcome is built by hand because answer() reports a single attempt and no token usage,
    // and both figures have to reach the goal's report.
    EvaluatorOutcome met;
    met.verdict = EvaluatorVerdict::met("the build is green");
    met.usage = kernel::TokenUsage{120, 30, 7};
    met.ticket = rig.ticket(0);
    met.attempts = 3;
    rig.send(met);
    const auto events = rig.events_through_turn_end();
    const auto goals = glc::goal_records(events);
    ASSERT_EQ(goals.size(), 1U);
    EXPECT_EQ(goals[0].phase, GoalPhase::Satisfied);
    EXPECT_EQ(goals[0].terminal, GoalOutcome::Met);
    EXPECT_FALSE(goals[0].active);
    EXPECT_EQ(goals[0].last_reason, "the build is green");
    EXPECT_EQ(goals[0].report.evaluator_attempts, 3U) << "one counted at the start, two more by the verdict";
    EXPECT_EQ(goals[0].report.usage, (GoalTokenUsage{120, 30, 7}));
    const auto ends = gct::turn_ends(events);
    ASSERT_EQ(ends.size(), 1U);
    EXPECT_EQ(ends[0].code, gct::code_of(StopReason::Stopped));
    EXPECT_EQ(rig.phase, RuntimePhase::Idle);

    rig.send(met);  // the same verdict again finds no goal
    const auto after = rig.settled_events();
    EXPECT_TRUE(gct::turn_ends(after).empty());
    EXPECT_TRUE(glc::goal_records(after).empty());
    EXPECT_TRUE(rig.continuations().empty());
}

// A verdict counts only if its ticket matches the goal's present state in all three parts: the
// runtime's epoch, the goal's serial and its recovery generation. The test spoils one part at a
// time.
TEST(GoalContinuation, AVerdictForAnEarlierEvaluationIsIgnored) {
    GoalRig rig;
    rig.start();
    rig.end_round({gct::kEdit});
    ASSERT_TRUE(rig.wait_for_evaluations(1));
    rig.answer(EvaluatorVerdict::not_met("not yet"));
    ASSERT_TRUE(rig.wait_for_turns(2));
    rig.end_round({{"edit_file", R"({"file_path":"util.cpp"})", "edited util.cpp"}});
    ASSERT_TRUE(rig.wait_for_evaluations(2));
    const GoalTicket earlier = rig.ticket(0);
    const GoalTicket current = rig.ticket(1);
    // Without this difference the first stale ticket would equal the current one, and its met
    // verdict would rightly be accepted.
    ASSERT_NE(earlier[2], current[2]) << "the new round re-armed the goal";
    (void)rig.settled_events();

    // The three tickets differ from the current one in the recovery generation, the serial and the
    // epoch in turn. They all carry a met verdict, so wrongly accepting one would show as a goal
    // record and a turn end.
    for (const GoalTicket& stale : {earlier, GoalTicket{current[0], current[1] + 1, current[2]},
                                    GoalTicket{current[0] + 1, current[1], current[2]}}) {
        EvaluatorOutcome met;
        met.verdict = EvaluatorVerdict::met("done");
        met.ticket = stale;
        met.attempts = 1;
        rig.send(met);
    }
    const auto ignored = rig.settled_events();
    EXPECT_TRUE(glc::goal_records(ignored).empty());
    EXPECT_TRUE(gct::turn_ends(ignored).empty());

    // The same verdict with the matching ticket still succeeds, which shows that the stale ones
    // were dropped for their tickets and did not use up the pending evaluation.
    rig.answer(EvaluatorVerdict::met("done"));
    const auto goals = glc::goal_records(rig.events_through_turn_end());
    ASSERT_EQ(goals.size(), 1U);
    EXPECT_EQ(goals[0].terminal, GoalOutcome::Met);
}

// A retry repeats the evaluation, not the round: the turn stays held, no continuation goes to the
// engine and the goal remains active while it backs off.
TEST(GoalContinuation, AVerdictThatMayChangeOnAnotherTryRetriesTheEvaluationWithTheTurnHeld) {
    struct Case {
        const char* name;
        EvaluatorVerdict verdict;
        std::uint64_t delay_secs;
    };
    // Without a wait from the server the first retry comes after 30 seconds. A wait of 100 given
    // with the error replaces that, so both the published text and the recorded sleep say 100. The
    // rig's fixed jitter keeps these delays exact.
    const Case cases[] = {
        {"evidence insufficient that may still grow", EvaluatorVerdict::inconclusive("the log says nothing yet"), 30},
        {"a retryable error", EvaluatorVerdict::retryable(std::nullopt, "evaluator timed out"), 30},
        {"a retryable error with the server's wait", EvaluatorVerdict::retryable(100, "rate limited"), 100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GoalRig rig;
        rig.start();
        rig.end_round({gct::kEdit});
        ASSERT_TRUE(rig.wait_for_evaluations(1));
        rig.answer(c.verdict);
        const auto events = rig.settled_events();
        EXPECT_TRUE(gct::turn_ends(events).empty());
        const std::string scheduled =
            "recovering Evaluator: attempt 1/3, retry in " + std::to_string(c.delay_secs) + "s";
        const auto goals = glc::goal_records(events);
        // The record is searched for rather than taken from the end, because the rig's sleeps
        // return at once and the retried evaluation may already have published later records.
        const auto shown = std::find_if(goals.begin(), goals.end(),
                                        [&](const GoalProgress& g) { return g.last_reason == scheduled; });
        ASSERT_NE(shown, goals.end());
        EXPECT_TRUE(shown->active) << "not retained";
        ASSERT_TRUE(shown->recovery);
        EXPECT_EQ(shown->recovery->kind, GoalRecoveryKind::Evaluator);
        // The sleep may be recorded after the task has settled, so the list is indexed only once
        // it holds an entry. The first entry belongs to the first retry.
        ASSERT_TRUE(rig.wait_for_sleeps(1));
        EXPECT_EQ(rig.clock.sleeps()[0], std::chrono::seconds(c.delay_secs));
        EXPECT_TRUE(rig.continuations().empty());
    }
}

// These verdicts release the held turn and start no further round. The first three keep the goal,
// paused, and end the turn normally; the last two end the goal as failed, publish a notice and end
// the turn with a provider error.
TEST(GoalContinuation, VerdictsThatEndTheRoundWithoutAnotherOne) {
    struct Case {
        const char* name;
        RigSetup setup;
        EvaluatorVerdict verdict;
        bool bounded_evidence;
        bool kernel_gone;
        std::string reason;
        GoalPhase phase;
        GoalOutcome outcome;
        std::vector<std::string> notices;
        StopReason end;
        RuntimePhase runtime_phase;
    };
    // The first two verdicts are of kinds that would otherwise be retried: the flag for exhausted
    // evidence stops one, and an attempt budget of 0 stops the other at its first retryable error.
    // The third would normally start a round, but a goal in re-evaluation mode hands an unmet
    // result back to the person.
    const Case cases[] = {
        {"insufficient with all the evidence there was", {}, EvaluatorVerdict::inconclusive("the log says nothing"),
         true, false, "bounded logged evidence remains insufficient; goal retained: the log says nothing",
         GoalPhase::PausedAtCap, GoalOutcome::Stopped, {}, StopReason::Stopped, RuntimePhase::Idle},
        {"no evaluator attempts left", gct::evaluator_attempts(0),
         EvaluatorVerdict::retryable(std::nullopt, "evaluator timed out"), false, false,
         "evaluation recovery budget exhausted; goal retained: evaluator timed out", GoalPhase::PausedAtCap,
         GoalOutcome::Stopped, {}, StopReason::Stopped, RuntimePhase::Idle},
        {"unmet on a re-evaluation only", gct::reevaluation_only(), EvaluatorVerdict::not_met("tests fail"),
         false, false, "仅重评估：目标尚未达成。tests fail。核对后发送消息继续主任务。", GoalPhase::PausedAtCap,
         GoalOutcome::Stopped, {}, StopReason::Stopped, RuntimePhase::Idle},
        {"a failed evaluation", {}, EvaluatorVerdict::error("no verdict line"), false, false,
         "evaluator failed: no verdict line", GoalPhase::Ended, GoalOutcome::Failed,
         {"goal evaluator failed: no verdict line"}, StopReason::ProviderError, RuntimePhase::Idle},
        {"unmet with the kernel gone", {}, EvaluatorVerdict::not_met("tests fail"), false, true,
         "continuation dispatch failed", GoalPhase::Ended, GoalOutcome::Failed,
         {"goal stopped: continuation dispatch failed"}, StopReason::ProviderError, RuntimePhase::Stopped},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GoalRig rig(c.setup);
        // Refusal begins only after the engine has answered a snapshot command. The opening prompt
        // and the evaluation therefore still work, and the first command to fail is the
        // continuation. Refusing from the start would break the goal before it had a verdict.
        rig.refuse_after_snapshot = c.kernel_gone;
        rig.start();
        rig.end_round({gct::kEdit});
        ASSERT_TRUE(rig.wait_for_evaluations(1));
        rig.answer(c.verdict, c.bounded_evidence);
        const auto events = rig.events_through_turn_end();
        const auto goals = glc::goal_records(events);
        ASSERT_FALSE(goals.empty());
        EXPECT_EQ(goals.back().last_reason, c.reason);
        EXPECT_EQ(goals.back().phase, c.phase);
        EXPECT_EQ(goals.back().terminal, c.outcome);
        EXPECT_FALSE(goals.back().active);
        EXPECT_EQ(gct::notices(events), c.notices);
        const auto ends = gct::turn_ends(events);
        ASSERT_EQ(ends.size(), 1U);
        EXPECT_EQ(ends[0].code, gct::code_of(c.end));
        EXPECT_EQ(rig.phase, c.runtime_phase);
        EXPECT_TRUE(rig.continuations().empty());
    }
}

// The person's message arrives while the recheck's evaluation is still unanswered. It releases the
// held turn and takes the goal out of re-evaluation mode, so the next unmet verdict starts a round
// instead of pausing.
TEST(GoalContinuation, AMessageDuringARecheckGoesOnWithTheMainTaskAndItsUnmetRoundContinues) {
    GoalRig rig(gct::reevaluation_only());
    rig.start();
    rig.end_round({gct::kEdit});
    ASSERT_TRUE(rig.wait_for_evaluations(1));
    const auto receipt = glc::answer_of_receipt(rig.runtime, "also fix the docs");
    ASSERT_TRUE(receipt) << receipt.error().display();
    // Turn one is the recheck's own, pushed without a prompt; the message starts turn two, and the
    // continuation after the second evaluation starts turn three.
    ASSERT_TRUE(rig.wait_for_turns(2));
    ASSERT_EQ(gct::turn_ends(rig.settled_events()).size(), 1U) << "the recheck's held turn ended";

    rig.end_round({{"edit_file", R"({"file_path":"README.md"})", "edited README.md"}});
    ASSERT_TRUE(rig.wait_for_evaluations(2));
    // This goes to the second evaluation, as answer() uses the latest ticket. The first one is
    // left without a verdict.
    rig.answer(EvaluatorVerdict::not_met("the docs still lack the flags"));
    ASSERT_TRUE(rig.wait_for_turns(3)) << "not kept for the person as a recheck would be";
    EXPECT_EQ(rig.continuations(),
              std::vector<std::string>{goal::continuation_prompt("the docs still lack the flags", gct::kCondition)});
    const auto goals = glc::goal_records(rig.settled_events());
    ASSERT_FALSE(goals.empty());
    EXPECT_TRUE(goals.back().active);
}

// Here the decision falls as the round ends, before any evaluator is asked. Caps and an unanswered
// question pause the goal so that it can be taken up again, while an engine error or cancellation
// ends it as failed.
TEST(GoalContinuation, WhatARoundsEndDoesToTheGoal) {
    const std::string awaiting_answer =
        "等待用户回答待答问题；本轮没有独立工具工作，自动续跑已暂停。用 /goal questions 查看并回复。";
    struct Case {
        const char* name;
        RigSetup setup;
        int unmet_rounds_before;
        std::chrono::seconds passes;  // before the round ends
        RoundCall call;
        StopReason end;
        std::string reason;
        GoalPhase phase;
        GoalOutcome outcome;
        std::vector<std::string> notices;
        StopReason published;
    };
    // The opening round is free under the round cap: with a cap of 1, the first unmet round still
    // gets one continuation, and the end of that continuation meets the cap. The time cases pass
    // 61 seconds against a limit of 60. A cap also outranks a failure, so the InternalError round
    // under the time cap is published as Timeout and leaves the goal paused rather than failed.
    const Case cases[] = {
        {"the round cap", gct::round_capped(1), 1, 0s, gct::kEdit, StopReason::Stopped,
         "已达轮数预算（1 轮）· 继续对话即推进", GoalPhase::PausedAtCap, GoalOutcome::Stopped,
         {"goal 已达轮数预算（1 轮）· 继续对话即推进"}, StopReason::MaxRounds},
        {"the time cap", gct::time_limited(60), 0, 61s, gct::kEdit, StopReason::Stopped,
         "已达时间上限 · 继续对话即推进", GoalPhase::PausedAtCap, GoalOutcome::Stopped,
         {"goal 已达时间上限 · 继续对话即推进"}, StopReason::Timeout},
        {"a cap reached by a failed round", gct::time_limited(60), 0, 61s, gct::kEdit,
         StopReason::InternalError, "已达时间上限 · 继续对话即推进", GoalPhase::PausedAtCap, GoalOutcome::Stopped,
         {"goal 已达时间上限 · 继续对话即推进"}, StopReason::Timeout},
        {"an internal error", {}, 0, 0s, gct::kEdit, StopReason::InternalError, "ended: InternalError",
         GoalPhase::Ended, GoalOutcome::Failed, {}, StopReason::InternalError},
        {"a round the engine cancelled", {}, 0, 0s, gct::kEdit, StopReason::Cancelled, "ended: Cancelled",
         GoalPhase::Ended, GoalOutcome::Failed, {}, StopReason::Cancelled},
        {"a round that only asked the person", gct::goal_question_open(), 0, 0s, gct::kAsk,
         StopReason::Stopped, awaiting_answer, GoalPhase::PausedAtCap, GoalOutcome::Stopped, {}, StopReason::Stopped},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GoalRig rig(c.setup);
        rig.start();
        for (int r = 0; r < c.unmet_rounds_before; ++r) {
            rig.end_round({{"edit_file", R"({"file_path":"step.cpp"})", "step " + std::to_string(r)}});
            ASSERT_TRUE(rig.wait_for_evaluations(static_cast<std::size_t>(r) + 1));
            rig.answer(EvaluatorVerdict::not_met("not yet"));
            ASSERT_TRUE(rig.wait_for_turns(r + 2));
        }
        // The time must pass before the round ends, since the limit is compared when the runtime
        // handles that end. Advancing afterwards would race with the runtime and could let the
        // round go to the evaluator.
        rig.clock.advance(c.passes);
        rig.end_round({c.call}, c.end);
        const auto events = rig.events_through_turn_end();
        const auto goals = glc::goal_records(events);
        ASSERT_FALSE(goals.empty());
        EXPECT_EQ(goals.back().last_reason, c.reason);
        EXPECT_EQ(goals.back().phase, c.phase);
        EXPECT_EQ(goals.back().terminal, c.outcome);
        EXPECT_EQ(gct::notices(events), c.notices);
        const auto ends = gct::turn_ends(events);
        ASSERT_EQ(ends.size(), 1U);
        EXPECT_EQ(ends[0].code, gct::code_of(c.published));
        // Only the earlier rounds were evaluated: one in the round cap case, none in the others.
        EXPECT_EQ(rig.evaluations(), static_cast<std::size_t>(c.unmet_rounds_before)) << "the last round is not judged";
        EXPECT_EQ(rig.phase, RuntimePhase::Idle);
    }
}

// The pause for an open question needs a round whose calls did nothing but ask. One edit beside
// the question is work of its own, so this round goes to the evaluator with its turn held.
TEST(GoalContinuation, AnOpenGoalQuestionDoesNotHoldBackARoundThatActed) {
    GoalRig rig(gct::goal_question_open());
    rig.start();
    rig.end_round({gct::kAsk, gct::kEdit});
    ASSERT_TRUE(rig.wait_for_evaluations(1));
    const auto events = rig.settled_events();
    EXPECT_TRUE(gct::turn_ends(events).empty());
    ASSERT_FALSE(glc::goal_records(events).empty());
    EXPECT_TRUE(glc::goal_records(events).back().active);
}

// An unmet verdict would normally start the next round at once. While a job started in the round
// is being watched, the goal stays active with its turn held, and the job's completion notice
// becomes the text of the next round.
TEST(GoalContinuation, AnUnmetGoalWaitsForTheBackgroundJobItAskedToHearAbout) {
    GoalRig rig;
    rig.start();
    // The job needs the rig's runtime to start, and being declared after the rig it is destroyed
    // first, so it is killed and removed from the registry while the runtime still exists.
    gct::SleepingJob job(rig.runtime.runtime);
    // The runtime learns the job's id from these live tool events, whereas end_round() only adds
    // the call to the conversation handed out in snapshots. The report has to come while the round
    // is still running.
    rig.report_background_start(job.id);
    rig.end_round({{"bash_start", R"({"command":"make"})", "Started background job " + job.id}});
    ASSERT_TRUE(rig.wait_for_evaluations(1));
    rig.answer(EvaluatorVerdict::not_met("the build has not finished"));
    auto events = rig.settled_events();
    auto goals = glc::goal_records(events);
    ASSERT_FALSE(goals.empty());
    EXPECT_EQ(goals.back().last_reason, "waiting for explicitly requested background completion");
    EXPECT_TRUE(goals.back().active);
    EXPECT_TRUE(gct::turn_ends(events).empty());
    EXPECT_TRUE(rig.continuations().empty()) << "no round starts before the job's notice";

    // Without a deadline the wait has no end of its own.
    rig.clock.advance(48h);
    EXPECT_TRUE(gct::turn_ends(rig.settled_events()).empty());
    EXPECT_TRUE(rig.continuations().empty());

    job.kill();
    ASSERT_TRUE(rig.wait_for_turns(2));
    EXPECT_EQ(rig.continuations(), std::vector<std::string>{background_job::completion_notice(job.id, 1, true, "")});
    events = rig.settled_events();
    goals = glc::goal_records(events);
    ASSERT_FALSE(goals.empty());
    // The notice counts as a continuation, so the round number goes from 0 to 1. The new round is
    // still running, hence no evaluation is ready and the evaluator has been asked just once.
    EXPECT_EQ(goals.back().round, 1U);
    EXPECT_FALSE(goals.back().evaluation_ready);
    EXPECT_TRUE(gct::turn_ends(events).empty()) << "the notice continues the same run";
    EXPECT_EQ(rig.evaluations(), 1U);
}

// With a time limit the wait for a job is bounded. The job itself keeps running past the deadline,
// so the test also checks that its later end reaches neither the goal nor the next prompt.
TEST(GoalContinuation, TheGoalsDeadlineEndsTheWaitForABackgroundJob) {
    GoalRig rig(gct::time_limited(60));
    rig.start();
    gct::SleepingJob job(rig.runtime.runtime);
    rig.report_background_start(job.id);
    rig.end_round({{"bash_start", R"({"command":"make"})", "Started background job " + job.id}});
    ASSERT_TRUE(rig.wait_for_evaluations(1));
    rig.answer(EvaluatorVerdict::not_met("the build has not finished"));
    EXPECT_TRUE(gct::turn_ends(rig.settled_events()).empty());

    // A second before the deadline the job is still awaited; then the runtime wakes by itself.
    rig.clock.advance(59s);
    EXPECT_TRUE(gct::turn_ends(rig.settled_events()).empty());
    // Neither the job's end nor another clock advance brings this turn end about; it comes from
    // the deadline, one second after the point reached above.
    const auto events = rig.events_through_turn_end();
    const auto goals = glc::goal_records(events);
    ASSERT_FALSE(goals.empty());
    EXPECT_EQ(goals.back().phase, GoalPhase::PausedAtCap);
    EXPECT_EQ(goals.back().last_reason, "已达时间上限 · 继续对话即推进");
    EXPECT_FALSE(goals.back().active);
    EXPECT_TRUE(gct::notices(events).empty());
    const auto ends = gct::turn_ends(events);
    ASSERT_EQ(ends.size(), 1U);
    // The goal's reason is that of the time cap, but a deadline met during the wait ends the turn
    // with MaxRounds and no notice. A time cap found at a round's end gives Timeout and a notice
    // instead.
    EXPECT_EQ(ends[0].code, gct::code_of(StopReason::MaxRounds));
    EXPECT_EQ(rig.phase, RuntimePhase::Idle);

    job.kill();
    // The kill is only a request. Without waiting for the job's real end, the lack of a
    // continuation below would prove nothing.
    job.wait_ended(rig.runtime.runtime);
    // Room for a watcher that wrongly outlived the wait to report the end.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    (void)rig.settled_events();
    EXPECT_TRUE(rig.continuations().empty());
    // Nor is its end kept for the person's next message: the job is no longer watched.
    ASSERT_TRUE(glc::answer_of_receipt(rig.runtime, "what now?"));
    std::vector<std::string> prompts;
    for (const EngineCommand& command : rig.runtime.script->commands()) {
        if (const auto* prompt = std::get_if<harness::frontend::Prompt>(&command)) prompts.push_back(prompt->text);
    }
    // One prompt opened the goal and the other carries the person's message; a kept job notice
    // would show up in the second.
    ASSERT_EQ(prompts.size(), 2U);
    EXPECT_EQ(prompts[1].find("Background job"), std::string::npos) << prompts[1];
}

// Quiescing and resuming moves the runtime to a new generation, which makes the outstanding ticket
// stale. The held turn would then have no verdict to release it, so resuming asks the evaluator
// again.
TEST(GoalContinuation, AHeldTurnWhoseEvaluationAGenerationChangeOvertookIsEvaluatedAgain) {
    GoalRig rig;
    rig.start();
    rig.end_round({gct::kEdit});
    ASSERT_TRUE(rig.wait_for_evaluations(1));
    const GoalTicket overtaken = rig.ticket(0);

    ASSERT_TRUE(rig.control(ControlKind::Quiesce));
    (void)rig.settled_events();
    EXPECT_EQ(rig.evaluations(), 1U) << "nothing new starts while the runtime is held still";
    ASSERT_TRUE(rig.control(ControlKind::Resume));
    ASSERT_TRUE(rig.wait_for_evaluations(2)) << "the held turn would wait for a verdict that can never count";
    const GoalTicket again = rig.ticket(1);
    // Only the epoch differs between the two tickets, so the late verdict sent below can be
    // refused on that part alone.
    EXPECT_EQ(again[0], rig.runtime.generation());
    EXPECT_EQ(again[1], overtaken[1]);
    EXPECT_EQ(again[2], overtaken[2]) << "the same evaluation, not a new round";

    EvaluatorOutcome late;
    late.verdict = EvaluatorVerdict::met("the build is green");
    late.ticket = overtaken;
    late.attempts = 1;
    rig.send(late);
    const auto dropped = rig.settled_events();
    EXPECT_TRUE(gct::turn_ends(dropped).empty()) << "the overtaken verdict still does not count";
    EXPECT_EQ(rig.evaluations(), 2U) << "evaluated again once";

    // The repeated evaluation is the one that counts: its verdict satisfies the goal and releases
    // the turn, still with a single turn end.
    rig.answer(EvaluatorVerdict::met("the build is green"));
    const auto events = rig.events_through_turn_end();
    const auto goals = glc::goal_records(events);
    ASSERT_FALSE(goals.empty());
    EXPECT_EQ(goals.back().terminal, GoalOutcome::Met);
    ASSERT_EQ(gct::turn_ends(events).size(), 1U);
    EXPECT_EQ(rig.phase, RuntimePhase::Idle);
}

// The wait for the job belongs to the old generation. After the change the held turn is evaluated
// again, and the same unmet verdict that led to waiting before now starts a round, although the
// job is still running.
TEST(GoalContinuation, AGenerationChangeEndsTheWaitForABackgroundJobAndTheTurnIsEvaluatedAgain) {
    GoalRig rig;
    rig.start();
    gct::SleepingJob job(rig.runtime.runtime);
    rig.report_background_start(job.id);
    rig.end_round({{"bash_start", R"({"command":"make"})", "Started background job " + job.id}});
    ASSERT_TRUE(rig.wait_for_evaluations(1));
    rig.answer(EvaluatorVerdict::not_met("the build has not finished"));
    EXPECT_TRUE(gct::turn_ends(rig.settled_events()).empty());

    // The new generation no longer watches the job, so its notice can never end the wait.
    ASSERT_TRUE(rig.control(ControlKind::Quiesce));
    ASSERT_TRUE(rig.control(ControlKind::Resume));
    ASSERT_TRUE(rig.wait_for_evaluations(2)) << "the held turn would wait for good";
    EXPECT_EQ(rig.ticket(1)[0], rig.runtime.generation());
    rig.answer(EvaluatorVerdict::not_met("the build has not finished"));
    ASSERT_TRUE(rig.wait_for_turns(2)) << "the goal goes on with its next round";
    // The ordinary continuation prompt shows that the round came from the new verdict and not from
    // the job's completion notice.
    EXPECT_EQ(rig.continuations(),
              std::vector<std::string>{goal::continuation_prompt("the build has not finished", gct::kCondition)});
    EXPECT_TRUE(gct::turn_ends(rig.settled_events()).empty()) << "the round continues the same run";
}

// A waiting goal depends on the notice being delivered. If the engine refuses it, the goal fails
// and its held turn is released, as with any continuation that cannot be sent.
TEST(GoalContinuation, AJobNoticeTheKernelCannotTakeEndsTheWaitingGoalAndItsHeldTurn) {
    GoalRig rig;
    rig.start();
    gct::SleepingJob job(rig.runtime.runtime);
    rig.report_background_start(job.id);
    rig.end_round({{"bash_start", R"({"command":"make"})", "Started background job " + job.id}});
    ASSERT_TRUE(rig.wait_for_evaluations(1));
    rig.answer(EvaluatorVerdict::not_met("the build has not finished"));
    EXPECT_TRUE(gct::turn_ends(rig.settled_events()).empty());

    // Commands are refused before the kill, because in the other order the notice could still get
    // through and start a round. The settling above makes sure the goal is already waiting by
    // then.
    rig.runtime.script->refuse_commands();
    job.kill();
    const auto events = rig.events_through_turn_end();
    const auto goals = glc::goal_records(events);
    ASSERT_FALSE(goals.empty());
    EXPECT_EQ(goals.back().terminal, GoalOutcome::Failed);
    EXPECT_EQ(goals.back().last_reason, "continuation dispatch failed");
    EXPECT_EQ(gct::notices(events), std::vector<std::string>{"goal stopped: continuation dispatch failed"});
    const auto ends = gct::turn_ends(events);
    ASSERT_EQ(ends.size(), 1U) << "the held turn does not wait on for a round that never starts";
    EXPECT_EQ(ends[0].code, gct::code_of(StopReason::ProviderError));
    EXPECT_EQ(rig.phase, RuntimePhase::Stopped);
}

// An exception from the evaluator's start stops the runtime, yet the held turn must still be
// published, once and with the exception's text as its failure.
TEST(GoalContinuation, AnEvaluationStartThatThrowsEndsTheHeldTurnOnceAndItsVerdictChangesNothing) {
    GoalRig rig;
    rig.log.start_throws = true;
    rig.start();
    rig.end_round({gct::kEdit});
    // The rig records the ticket before it throws, so this wait succeeds even though the start
    // fails, and the later answer() has a ticket to send back.
    ASSERT_TRUE(rig.wait_for_evaluations(1));
    const auto ends = gct::turn_ends(rig.events_through_turn_end());
    ASSERT_EQ(ends.size(), 1U);
    ASSERT_TRUE(ends[0].failure);
    EXPECT_NE(ends[0].failure->find("evaluator start broke"), std::string::npos) << *ends[0].failure;
    EXPECT_EQ(rig.phase, RuntimePhase::Stopped);

    // The evaluation got under way before the throw; its verdict finds no turn to release.
    rig.answer(EvaluatorVerdict::met("the build is green"));
    const auto after = rig.settled_events();
    EXPECT_TRUE(gct::turn_ends(after).empty()) << "the turn already ended";
    EXPECT_TRUE(glc::goal_records(after).empty());
    EXPECT_EQ(rig.phase, RuntimePhase::Stopped) << "a stopped runtime does not become idle";
}

}  // namespace
}  // namespace quorvel::coding::runtime
