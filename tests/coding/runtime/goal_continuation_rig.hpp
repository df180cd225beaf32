// A goal runtime for tests: a scripted engine that runs the goal's rounds, an evaluator that records
// what it was asked and lets the test answer, and a background job that sleeps until killed.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "capabilities/shell/job_registry.hpp"
#include "coding/runtime/runtime_state.hpp"
#include "goal_history_fixture.hpp"
#include "goal_loop_checks.hpp"
#include "support/process_probe.hpp"
#include "support/recording_clock.hpp"
#include "turn_checks.hpp"

namespace quorvel::coding::runtime::goal_continuation_test_detail {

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
inline const RoundCall kRead{"read_file", R"({"path":"build.log"})", "error: missing symbol"};
inline const RoundCall kEdit{"edit_file", R"({"file_path":"main.cpp"})", "edited main.cpp"};
inline const RoundCall kAsk{"request_user_input", R"({"question":"which target?"})", "asked"};

struct RigSetup {
    std::uint32_t max_rounds = 0;
    std::uint64_t time_limit_secs = 0;
    std::optional<std::uint32_t> evaluator_max_attempts;
    // The goal is in place before the task starts, in re-evaluation mode; its turn starts unprompted.
    bool reevaluate_only = false;
    bool goal_question_open = false;
};

inline RigSetup round_capped(std::uint32_t rounds) {
    RigSetup setup;
    setup.max_rounds = rounds;
    return setup;
}
inline RigSetup time_limited(std::uint64_t secs) {
    RigSetup setup;
    setup.time_limit_secs = secs;
    return setup;
}
inline RigSetup evaluator_attempts(std::uint32_t attempts) {
    RigSetup setup;
    setup.evaluator_max_attempts = attempts;
    return setup;
}
inline RigSetup reevaluation_only() {
    RigSetup setup;
    setup.reevaluate_only = true;
    return setup;
}
inline RigSetup goal_question_open() {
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

using goal_loop_checks::turn_ends;

inline std::vector<std::string> notices(const std::vector<LiveEvent>& events) {
    std::vector<std::string> out;
    for (const auto& event : events)
        if (const auto* notice = std::get_if<live::Notice>(&event)) out.push_back(notice->text);
    return out;
}

constexpr std::uint8_t code_of(StopReason reason) { return static_cast<std::uint8_t>(reason); }

}  // namespace quorvel::coding::runtime::goal_continuation_test_detail
