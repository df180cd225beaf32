// A goal between its rounds, through the runtime task: the evaluator's verdicts, the rule that
// stops rounds without new tool evidence, caps and failures at a round's end, and the wait for a
// background job the model asked to hear about.
#include "coding/runtime/goal_continuation.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "capabilities/shell/job_registry.hpp"
#include "coding/runtime/background_job_notice.hpp"
#include "coding/runtime/goal_continuation_prompt.hpp"
#include "coding/runtime/runtime_state.hpp"
#include "goal_history_fixture.hpp"
#include "goal_loop_checks.hpp"
#include "support/process_probe.hpp"
#include "support/recording_clock.hpp"
#include "turn_checks.hpp"

namespace quorvel::coding::runtime {
namespace goal_continuation_test_detail {

namespace fe = harness::frontend;
namespace gh = goal_history;
namespace glc = goal_loop_checks;
namespace shell = capabilities::shell;
using kernel::StopReason;

constexpr std::string_view kRigSession = "goal-continuation-session";
constexpr std::string_view kCondition = "make the build green";

struct RoundCall {
    std::string tool;
    std::string arguments;
    std::string output;
};
const RoundCall kRead{"read_file", R"({"path":"build.log"})", "error: missing symbol"};
const RoundCall kEdit{"edit_file", R"({"file_path":"main.cpp"})", "edited main.cpp"};
const RoundCall kAsk{"request_user_input", R"({"question":"which target?"})", "asked"};

struct RigSetup {
    std::uint32_t max_rounds = 0;
    std::uint64_t time_limit_secs = 0;
    std::optional<std::uint32_t> evaluator_max_attempts;
    // The goal is in place before the task starts, in re-evaluation mode; its turn starts unprompted.
    bool reevaluate_only = false;
    bool goal_question_open = false;
};

RigSetup round_capped(std::uint32_t rounds) {
    RigSetup setup;
    setup.max_rounds = rounds;
    return setup;
}
RigSetup time_limited(std::uint64_t secs) {
    RigSetup setup;
    setup.time_limit_secs = secs;
    return setup;
}
RigSetup evaluator_attempts(std::uint32_t attempts) {
    RigSetup setup;
    setup.evaluator_max_attempts = attempts;
    return setup;
}
RigSetup reevaluation_only() {
    RigSetup setup;
    setup.reevaluate_only = true;
    return setup;
}
RigSetup goal_question_open() {
    RigSetup setup;
    setup.goal_question_open = true;
    return setup;
}

// What the goal evaluator was asked, and the channel its outcomes go back on.
struct EvaluationLog {
    std::mutex mutex;
    std::vector<GoalTicket> tickets;
    std::optional<async::Sender<EvaluatorOutcome>> outcomes;
    // The evaluation start throws once it is recorded, as a callee failing mid-way would.
    std::atomic<bool> start_throws{false};
};

// A runtime whose engine starts a turn on every prompt or continuation and answers every snapshot
// command with the conversation so far; the test ends each round and gives each verdict. Back-off
// sleeps return at once and are recorded.
class GoalRig {
public:
    explicit GoalRig(RigSetup setup = {}) : setup_(setup), runtime(options(setup_, clock, log)) {
        runtime.script->react = [this](const EngineCommand& command, quorvel::testing::EngineScript& script) {
            if (std::holds_alternative<fe::Prompt>(command) || std::holds_alternative<fe::ContinuationInput>(command)) {
                script.push(fe::TurnStarted{1});
                turns_started.fetch_add(1);
            } else if (std::holds_alternative<fe::Transcript>(command)) {
                fe::TranscriptSnapshot snapshot;
                {
                    std::lock_guard lock(history_mutex_);
                    snapshot.transcript.messages = history_;
                }
                script.push(std::move(snapshot));
                if (refuse_after_snapshot) script.refuse_commands();
            }
        };
    }

    // The goal's first round is running in the engine.
    void start() {
        {
            std::lock_guard lock(history_mutex_);
            history_ = {gh::user(std::string(kCondition))};
        }
        if (setup_.reevaluate_only) {
            ASSERT_TRUE(runtime.script->push(fe::TurnStarted{1}));
            turns_started.fetch_add(1);
            return;
        }
        ASSERT_TRUE(glc::start_goal(runtime, std::string(kCondition)));
        ASSERT_TRUE(wait_for_turns(1));
    }

    // The running round made these calls and ended with `reason`.
    void end_round(const std::vector<RoundCall>& calls, StopReason reason = StopReason::Stopped) {
        {
            std::lock_guard lock(history_mutex_);
            if (rounds_ended_ > 0) history_.push_back(gh::synthetic_user("Goal not yet met"));
            for (const RoundCall& call : calls)
                gh::add_call(history_, "call-" + std::to_string(next_call_++), call.tool, call.arguments, call.output);
            history_.push_back(gh::assistant("round done"));
        }
        ++rounds_ended_;
        runtime.script->push(fe::TurnFinished{reason, 1, std::nullopt});
    }

    // The engine reports a `bash_start` whose answer names the background job `id`.
    void report_background_start(const std::string& id) {
        const std::string call = "start-" + id;
        ASSERT_TRUE(runtime.script->push(fe::ToolStarted{call, "bash_start", R"({"command":"make"})"}));
        fe::ToolCallFinished finished;
        finished.call_id = call;
        finished.output = "Started background job " + id + ". Collect output with bash_poll";
        ASSERT_TRUE(runtime.script->push(std::move(finished)));
    }

    bool wait_for_turns(int count) {
        return wait_until([&] { return turns_started.load() >= count; });
    }
    bool wait_for_evaluations(std::size_t count) {
        return wait_until([&] {
            std::lock_guard lock(log.mutex);
            return log.tickets.size() >= count;
        });
    }
    bool wait_for_sleeps(std::size_t count) {
        return wait_until([&] { return clock.sleeps().size() >= count; });
    }
    GoalTicket ticket(std::size_t i) {
        std::lock_guard lock(log.mutex);
        return log.tickets.at(i);
    }
    std::size_t evaluations() {
        std::lock_guard lock(log.mutex);
        return log.tickets.size();
    }

    // The owner's control request, once the runtime has done it.
    bool control(ControlKind kind) {
        auto [done, fired] = async::make_oneshot<bool>();
        (void)runtime.front_end->control->try_send(ControlRequest{kind, std::move(done), nullptr});
        auto got = runtime.runtime.block_on(fired.recv_for(quorvel::testing::kRuntimeTestPatience));
        return got && *got;
    }

    void send(EvaluatorOutcome outcome) {
        std::lock_guard lock(log.mutex);
        (void)log.outcomes->try_send(std::move(outcome));
    }
    // The latest evaluation answers `verdict`, in one attempt.
    void answer(EvaluatorVerdict verdict, bool bounded_evidence = false) {
        EvaluatorOutcome outcome;
        outcome.verdict = std::move(verdict);
        outcome.ticket = ticket(evaluations() - 1);
        outcome.attempts = 1;
        outcome.evidence_exhausted = bounded_evidence;
        send(std::move(outcome));
    }

    std::vector<std::string> continuations() const {
        std::vector<std::string> texts;
        for (const auto& command : runtime.script->commands()) {
            if (const auto* input = std::get_if<fe::ContinuationInput>(&command)) texts.push_back(input->text);
        }
        return texts;
    }

    // Everything published so far, once the task has taken all that was sent before (verdicts and
    // commands, not engine events).
    std::vector<LiveEvent> settled_events() {
        phase = turn_checks::settled_phase(runtime);
        return runtime.queued_events();
    }
    // Everything published up to the next turn end, and what the task published right after it.
    std::vector<LiveEvent> events_through_turn_end() {
        std::vector<LiveEvent> seen = runtime.events_through(live_event_tag(LiveEvent(live::TurnEnded{})));
        for (auto& event : settled_events()) seen.push_back(std::move(event));
        return seen;
    }

private:
    // The conversation the engine's snapshots hold; it outlives the runtime that reads it.
    std::mutex history_mutex_;
    std::vector<kernel::Message> history_;
    int rounds_ended_ = 0;
    int next_call_ = 0;
    const RigSetup setup_;

public:
    quorvel::testing::RecordingClock clock;
    EvaluationLog log;
    std::atomic<int> turns_started{0};
    std::atomic<bool> refuse_after_snapshot{false};
    quorvel::testing::ScriptedRuntime runtime;
    RuntimePhase phase = RuntimePhase::Idle;

private:
    static quorvel::testing::ScriptedRuntimeOptions options(const RigSetup& setup, Clock& clock, EvaluationLog& log) {
        quorvel::testing::ScriptedRuntimeOptions o;
        o.prepare = [setup, &clock, &log](RuntimeState& state) {
            state.clock = &clock;
            state.backoff_jitter = [](std::uint32_t) { return 1000U; };
            state.parts->session.session_id = std::string(kRigSession);
            state.config.goal_max_rounds = setup.max_rounds;
            state.config.goal_max_duration_secs = setup.time_limit_secs;
            state.config.goal_rounds_pinned = true;
            if (setup.evaluator_max_attempts) {
                auto config = std::make_shared<config::Config>();
                config->goal.recovery.evaluator_max_attempts = *setup.evaluator_max_attempts;
                state.config.settings.config = std::move(config);
            }
            state.goal_evaluator = [&log](std::uint64_t epoch, const GoalController& goal,
                                          std::span<const kernel::Message>, async::Sender<EvaluatorOutcome>) {
                std::lock_guard lock(log.mutex);
                log.tickets.push_back(GoalTicket{epoch, goal.serial, goal.recovery_generation});
                if (log.start_throws) throw std::runtime_error("evaluator start broke");
            };
            log.outcomes = state.goal_feeds.verdict_sender;
            if (setup.reevaluate_only) {
                state.goal = goal::new_state(++state.goal_loop_ids, std::string(kCondition), setup.max_rounds,
                                             setup.time_limit_secs, clock.mono_now());
                state.goal->reevaluate_only = true;
            }
            if (setup.goal_question_open) {
                state.goal_questions.loaded = true;
                state.goal_questions.pending.emplace(12, GoalQuestion{12, {}, 0});
            }
        };
        return o;
    }

    static bool wait_until(const std::function<bool()>& done) {
        const auto give_up = std::chrono::steady_clock::now() + quorvel::testing::kRuntimeTestPatience;
        while (!done()) {
            if (std::chrono::steady_clock::now() > give_up) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }

};

// A background job of the rig's session that sleeps until it is killed.
class SleepingJob {
public:
    explicit SleepingJob(async::Runtime& runtime) {
        auto started = runtime.block_on(shell::bash_jobs::start_job(
            std::make_shared<shell::GitBashShell>(),
            shell::bash_jobs::JobLaunch{quorvel::testing::sleeper(300), std::string(kRigSession)}, {}));
        id = std::get<std::string>(started);
    }
    ~SleepingJob() {
        kill();
        shell::bash_jobs::lock_registry()->erase(id);
    }
    void kill() {
        auto registry = shell::bash_jobs::lock_registry();
        if (auto* job = shell::bash_jobs::find_job(*registry, id, kRigSession)) (void)job->kill.try_send({});
    }
    // Blocks until the job has ended.
    void wait_ended(async::Runtime& runtime) {
        auto finish = shell::background::wait_for_job_finish(id, kRigSession);
        if (finish) (void)runtime.block_on(std::move(*finish));
    }

    std::string id;
};

std::vector<live::TurnEnded> turn_ends(const std::vector<LiveEvent>& events) {
    std::vector<live::TurnEnded> out;
    for (const auto& event : events)
        if (const auto* ended = std::get_if<live::TurnEnded>(&event)) out.push_back(*ended);
    return out;
}

std::vector<std::string> notices(const std::vector<LiveEvent>& events) {
    std::vector<std::string> out;
    for (const auto& event : events)
        if (const auto* notice = std::get_if<live::Notice>(&event)) out.push_back(notice->text);
    return out;
}

constexpr std::uint8_t code_of(StopReason reason) { return static_cast<std::uint8_t>(reason); }

}  // namespace goal_continuation_test_detail

namespace {

namespace gct = goal_continuation_test_detail;
using gct::GoalRig;
using gct::RigSetup;
using gct::RoundCall;
using kernel::StopReason;
using namespace std::chrono_literals;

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
        GoalRig rig;
        rig.start();
        const std::size_t rounds = c.edits.size();
        for (std::size_t r = 0; r < rounds; ++r) {
            rig.end_round({c.edits[r] ? gct::kEdit : gct::kRead});
            ASSERT_TRUE(rig.wait_for_evaluations(r + 1));
            rig.answer(EvaluatorVerdict::not_met("the build still fails"));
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
        EXPECT_EQ(goals.back().round, rounds - 1);
        EXPECT_EQ(gct::notices(events), std::vector<std::string>{"goal " + stopped});
        const auto ends = gct::turn_ends(events);
        ASSERT_EQ(ends.size(), 1U) << "the earlier rounds went on without ending the run";
        EXPECT_EQ(ends[0].code, gct::code_of(StopReason::Stopped));
        EXPECT_EQ(rig.continuations(),
                  std::vector<std::string>(rounds - 1, goal::continuation_prompt("the build still fails", gct::kCondition)));
        EXPECT_EQ(rig.phase, RuntimePhase::Idle);
    }
}

TEST(GoalContinuation, AMetVerdictSatisfiesTheGoalAndEndsItsHeldTurnOnce) {
    GoalRig rig;
    rig.start();
    rig.end_round({gct::kEdit});
    ASSERT_TRUE(rig.wait_for_evaluations(1));
    const auto waiting = rig.settled_events();
    EXPECT_TRUE(gct::turn_ends(waiting).empty()) << "the round's end waits for the verdict";
    ASSERT_FALSE(glc::goal_records(waiting).empty());
    EXPECT_TRUE(glc::goal_records(waiting).back().evaluation_ready);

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
    ASSERT_NE(earlier[2], current[2]) << "the new round re-armed the goal";
    (void)rig.settled_events();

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

    rig.answer(EvaluatorVerdict::met("done"));
    const auto goals = glc::goal_records(rig.events_through_turn_end());
    ASSERT_EQ(goals.size(), 1U);
    EXPECT_EQ(goals[0].terminal, GoalOutcome::Met);
}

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

    rig.answer(EvaluatorVerdict::met("the build is green"));
    const auto events = rig.events_through_turn_end();
    const auto goals = glc::goal_records(events);
    ASSERT_FALSE(goals.empty());
    EXPECT_EQ(goals.back().terminal, GoalOutcome::Met);
    ASSERT_EQ(gct::turn_ends(events).size(), 1U);
    EXPECT_EQ(rig.phase, RuntimePhase::Idle);
}

TEST(GoalContinuation, AVerdictThatMayChangeOnAnotherTryRetriesTheEvaluationWithTheTurnHeld) {
    struct Case {
        const char* name;
        EvaluatorVerdict verdict;
        std::uint64_t delay_secs;
    };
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
        const auto shown = std::find_if(goals.begin(), goals.end(),
                                        [&](const GoalProgress& g) { return g.last_reason == scheduled; });
        ASSERT_NE(shown, goals.end());
        EXPECT_TRUE(shown->active) << "not retained";
        ASSERT_TRUE(shown->recovery);
        EXPECT_EQ(shown->recovery->kind, GoalRecoveryKind::Evaluator);
        ASSERT_TRUE(rig.wait_for_sleeps(1));
        EXPECT_EQ(rig.clock.sleeps()[0], std::chrono::seconds(c.delay_secs));
        EXPECT_TRUE(rig.continuations().empty());
    }
}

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

TEST(GoalContinuation, AMessageDuringARecheckGoesOnWithTheMainTaskAndItsUnmetRoundContinues) {
    GoalRig rig(gct::reevaluation_only());
    rig.start();
    rig.end_round({gct::kEdit});
    ASSERT_TRUE(rig.wait_for_evaluations(1));
    const auto receipt = glc::answer_of_receipt(rig.runtime, "also fix the docs");
    ASSERT_TRUE(receipt) << receipt.error().display();
    ASSERT_TRUE(rig.wait_for_turns(2));
    ASSERT_EQ(gct::turn_ends(rig.settled_events()).size(), 1U) << "the recheck's held turn ended";

    rig.end_round({{"edit_file", R"({"file_path":"README.md"})", "edited README.md"}});
    ASSERT_TRUE(rig.wait_for_evaluations(2));
    rig.answer(EvaluatorVerdict::not_met("the docs still lack the flags"));
    ASSERT_TRUE(rig.wait_for_turns(3)) << "not kept for the person as a recheck would be";
    EXPECT_EQ(rig.continuations(),
              std::vector<std::string>{goal::continuation_prompt("the docs still lack the flags", gct::kCondition)});
    const auto goals = glc::goal_records(rig.settled_events());
    ASSERT_FALSE(goals.empty());
    EXPECT_TRUE(goals.back().active);
}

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
        EXPECT_EQ(rig.evaluations(), static_cast<std::size_t>(c.unmet_rounds_before)) << "the last round is not judged";
        EXPECT_EQ(rig.phase, RuntimePhase::Idle);
    }
}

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

TEST(GoalContinuation, AnUnmetGoalWaitsForTheBackgroundJobItAskedToHearAbout) {
    GoalRig rig;
    rig.start();
    gct::SleepingJob job(rig.runtime.runtime);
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
    EXPECT_EQ(goals.back().round, 1U);
    EXPECT_FALSE(goals.back().evaluation_ready);
    EXPECT_TRUE(gct::turn_ends(events).empty()) << "the notice continues the same run";
    EXPECT_EQ(rig.evaluations(), 1U);
}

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
    EXPECT_EQ(rig.continuations(),
              std::vector<std::string>{goal::continuation_prompt("the build has not finished", gct::kCondition)});
    EXPECT_TRUE(gct::turn_ends(rig.settled_events()).empty()) << "the round continues the same run";
}

TEST(GoalContinuation, AJobNoticeTheKernelCannotTakeEndsTheWaitingGoalAndItsHeldTurn) {
    GoalRig rig;
    rig.start();
    gct::SleepingJob job(rig.runtime.runtime);
    rig.report_background_start(job.id);
    rig.end_round({{"bash_start", R"({"command":"make"})", "Started background job " + job.id}});
    ASSERT_TRUE(rig.wait_for_evaluations(1));
    rig.answer(EvaluatorVerdict::not_met("the build has not finished"));
    EXPECT_TRUE(gct::turn_ends(rig.settled_events()).empty());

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

TEST(GoalContinuation, TheGoalsDeadlineEndsTheWaitForABackgroundJob) {
    GoalRig rig(gct::time_limited(60));
    rig.start();
    gct::SleepingJob job(rig.runtime.runtime);
    rig.report_background_start(job.id);
    rig.end_round({{"bash_start", R"({"command":"make"})", "Started background job " + job.id}});
    ASSERT_TRUE(rig.wait_for_evaluations(1));
    rig.answer(EvaluatorVerdict::not_met("the build has not finished"));
    EXPECT_TRUE(gct::turn_ends(rig.settled_events()).empty());

    rig.clock.advance(61s);
    const auto events = rig.settled_events();
    const auto goals = glc::goal_records(events);
    ASSERT_FALSE(goals.empty());
    EXPECT_EQ(goals.back().phase, GoalPhase::PausedAtCap);
    EXPECT_EQ(goals.back().last_reason, "已达时间上限 · 继续对话即推进");
    EXPECT_FALSE(goals.back().active);
    EXPECT_TRUE(gct::notices(events).empty());
    const auto ends = gct::turn_ends(events);
    ASSERT_EQ(ends.size(), 1U);
    EXPECT_EQ(ends[0].code, gct::code_of(StopReason::MaxRounds));
    EXPECT_EQ(rig.phase, RuntimePhase::Idle);

    job.kill();
    job.wait_ended(rig.runtime.runtime);
    (void)rig.settled_events();
    EXPECT_TRUE(rig.continuations().empty()) << "the job is no longer watched";
}

TEST(GoalContinuation, AnEvaluationStartThatThrowsEndsTheHeldTurnOnceAndItsVerdictChangesNothing) {
    GoalRig rig;
    rig.log.start_throws = true;
    rig.start();
    rig.end_round({gct::kEdit});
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
