// Rechecking a goal through the runtime task: the refusals, the evaluation of a live goal's or a
// saved goal's finished work without a new round, and an evaluation that cannot start.
#include <gtest/gtest.h>

#include <functional>
#include <mutex>

#include "coding/runtime/goal_commands.hpp"
#include "coding/runtime/held_turn_handle.hpp"
#include "coding/runtime/runtime_state.hpp"
#include "coding/runtime/status_queries.hpp"
#include "goal_loop_checks.hpp"
#include "goal_session_fixture.hpp"
#include "turn_checks.hpp"

namespace quorvel::coding::runtime {
namespace {

using quorvel::testing::ScriptedRuntime;
using quorvel::testing::ScriptedRuntimeOptions;
namespace glc = goal_loop_checks;

// The refusal text is compared word for word and serves two cases: no goal at all, and a goal
// whose last round was not evaluated. A change of the runtime's wording has to be made here as
// well.
constexpr std::string_view kNothingToRecheck = "没有可重新评估的已完成工作；请先核对并继续主任务。";
// Reason the goal carries while only its finished work is judged. The tests look for it in three
// places: the goal handed to the evaluator, the published record and the saved checkpoint.
constexpr std::string_view kRecheckReason = "仅重新评估已完成的工作";

// What the evaluator hook saw of the goal and the conversation at each evaluation it started.
struct SeenEvaluation {
    std::uint64_t goal_id = 0;
    std::string condition;
    bool active = false;
    GoalPhase phase = GoalPhase::Ended;
    bool reevaluate_only = false;
    // Holds the inverse of is_cancelled() at the moment the evaluation started, so true means the
    // goal's work had not been called off.
    bool token_live = false;
    std::optional<std::string> reason;
    std::vector<std::string> texts;
};

class RecordedEvaluations {
public:
    // The returned hook records and sends no outcome, so a turn held for the verdict stays held
    // and the tests can look at that state. It captures this, so the recorder has to outlive the
    // runtime; each test declares it first.
    GoalEvaluatorStarter starter() {
        return [this](std::uint64_t, const GoalController& goal, std::span<const kernel::Message> messages,
                      async::Sender<EvaluatorOutcome>) {
            // The initialisers are positional and must keep the field order of SeenEvaluation;
            // texts starts empty and is filled below, before the lock is taken.
            SeenEvaluation seen{goal.serial,          goal.condition,
                                goal.active,          goal.phase,
                                goal.reevaluate_only, !goal.recovery_token.is_cancelled(),
                                goal.last_reason,     {}};
            for (const kernel::Message& message : messages) seen.texts.push_back(message.text);
            std::lock_guard lock(mutex_);
            seen_.push_back(std::move(seen));
        };
    }
    std::vector<SeenEvaluation> seen() {
        std::lock_guard lock(mutex_);
        return seen_;
    }

private:
    std::mutex mutex_;
    std::vector<SeenEvaluation> seen_;
};

// Sets only the text of each message and leaves the other fields at their defaults. The vector is
// wrapped as shared and const, the form in which a held turn carries its conversation.
std::shared_ptr<HeldTurnHandle> conversation_handle(std::vector<std::string> texts) {
    std::vector<kernel::Message> messages;
    for (std::string& text : texts) {
        kernel::Message message;
        message.text = std::move(text);
        messages.push_back(std::move(message));
    }
    return std::make_shared<HeldTurnHandle>(
        HeldTurnHandle{std::make_shared<const std::vector<kernel::Message>>(std::move(messages))});
}

// Zero for generation and revision matches a freshly prepared runtime, so the two stale cases need
// only pass another number. The builder lambda moves held and reply out, so it can make the
// command just once per call.
RuntimeAnswer<void> recheck(ScriptedRuntime& runtime, std::shared_ptr<HeldTurnHandle> held,
                            std::uint64_t generation = 0, std::uint64_t revision = 0) {
    return glc::answer_of(runtime.ask<void>([&](Reply<void> reply) {
        return command::RecheckGoal{generation, revision, std::move(held), std::move(reply)};
    }));
}

// A goal the person paused after its last round was evaluated.
GoalController goal_with_finished_work() {
    // The first argument becomes the goal's serial, which the evaluator hook later reports as
    // goal_id 1. The pause below cancels the goal's token, so a successful recheck has to make the
    // goal active again under a live one.
    GoalController goal = goal::new_state(1, "keep the tests green", 0, 0, Clock::MonoTime{});
    goal.round = 2;
    goal::pause(goal, "paused by user; continue the conversation to resume", Clock::MonoTime{});
    // Set after the pause, so the flag that admits a recheck is true whatever the pause did with
    // it. One refusal case turns just this flag off.
    goal.evaluation_ready = true;
    return goal;
}

std::optional<GoalProgress> active_goal(ScriptedRuntime& runtime) {
    auto status = runtime.ask<Shared<GoalAndLoopStatusAnswer>>(
        [](auto reply) { return command::GoalAndLoopStatus{0, std::move(reply)}; });
    // The checks run from the outside in, since each layer may be dereferenced only once the one
    // before it is known to hold something. An empty result means either that no answer came or
    // that the answer carries no goal.
    if (!status || !*status || !**status || !(**status)->goal) return std::nullopt;
    return *(**status)->goal;
}

// Every case starts from a goal that a recheck would accept and spoils one condition, so the
// refusal can be traced to that condition. A refusal must leave no evaluation started, no goal
// record published and no command sent to the engine.
TEST(GoalRecheck, EachRefusalAnswersItsErrorAndChangesNothing) {
    struct Case {
        const char* name;
        std::function<void(RuntimeState&)> prepare;
        std::uint64_t generation = 0;
        std::uint64_t revision = 0;
        bool agent_unready = false;
        // busy() is the default answer, so just the rows about goals being unavailable or having
        // nothing to recheck name another error.
        RuntimeError expected = RuntimeError::busy();
    };
    LoopController loop;
    loop.id = 2;
    loop.prompt = "poll CI";
    loop.active = true;
    const Case cases[] = {
        {"a stale generation", [](RuntimeState&) {}, 1},
        {"a conversation the person did not see", [](RuntimeState&) {}, 0, 3},
        {"a turn running",
         [](RuntimeState& s) {
             s.active_turn = 3;
             s.turn_in_flight = true;
         }},
        {"a turn held",
         [](RuntimeState& s) {
             s.active_turn = 3;
             s.held_turn.emplace();
         }},
        {"an engine operation in flight", [](RuntimeState& s) { s.keyed_progress.requested("compact"); }},
        {"a quiesced runtime", [](RuntimeState& s) { s.quiesced = true; }},
        {"a policy intervention pending", [](RuntimeState& s) { s.pending_intervention.emplace(); }},
        {"an agent that is not ready", [](RuntimeState&) {}, 0, 0, true},
        {"goals unavailable", [](RuntimeState& s) { s.goal_checkpoint.blocked_reason = "disk gone"; }, 0, 0, false,
         RuntimeError::goal_unavailable("disk gone")},
        {"a goal whose last round was not evaluated", [](RuntimeState& s) { s.goal->evaluation_ready = false; }, 0,
         0, false, RuntimeError::goal_unavailable(std::string(kNothingToRecheck))},
        {"no goal live or saved", [](RuntimeState& s) { s.goal.reset(); }, 0, 0, false,
         RuntimeError::goal_unavailable(std::string(kNothingToRecheck))},
        {"a loop running", [&](RuntimeState& s) { s.loop = loop; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordedEvaluations evaluations;
        ScriptedRuntimeOptions options;
        if (c.agent_unready) options.start_phase = RuntimePhase::ProviderUnavailable;
        options.prepare = [&](RuntimeState& state) {
            // The good goal and the recorder go in first and the case's change last; in the other
            // order this assignment would overwrite a case that drops the goal or clears
            // evaluation_ready.
            state.goal = goal_with_finished_work();
            state.goal_evaluator = evaluations.starter();
            c.prepare(state);
        };
        ScriptedRuntime runtime(std::move(options));
        const RuntimeAnswer<void> rechecked =
            recheck(runtime, conversation_handle({"done"}), c.generation, c.revision);
        ASSERT_FALSE(rechecked);
        EXPECT_EQ(rechecked.error(), c.expected) << rechecked.error().display();
        EXPECT_TRUE(evaluations.seen().empty());
        EXPECT_TRUE(glc::goal_records(runtime.queued_events()).empty());
        EXPECT_TRUE(runtime.script->commands().empty());
    }
}

TEST(GoalRecheck, ALiveGoalsFinishedWorkIsEvaluatedWithoutANewRound) {
    RecordedEvaluations evaluations;
    ScriptedRuntimeOptions options;
    options.prepare = [&](RuntimeState& state) {
        state.goal = goal_with_finished_work();
        state.goal_evaluator = evaluations.starter();
        state.turn_counter = 4;
    };
    ScriptedRuntime runtime(std::move(options));
    const RuntimeAnswer<void> rechecked = recheck(runtime, conversation_handle({"make the tests pass", "all green"}));
    ASSERT_TRUE(rechecked) << rechecked.error().display();

    const std::vector<SeenEvaluation> seen = evaluations.seen();
    ASSERT_EQ(seen.size(), 1U);
    EXPECT_EQ(seen[0].texts, (std::vector<std::string>{"make the tests pass", "all green"}));
    EXPECT_EQ(seen[0].goal_id, 1U);
    EXPECT_TRUE(seen[0].active);
    // The goal was paused when the request came, so seeing Pursuing here shows that it was resumed
    // before the evaluator was started, not after.
    EXPECT_EQ(seen[0].phase, GoalPhase::Pursuing);
    EXPECT_TRUE(seen[0].reevaluate_only);
    EXPECT_EQ(seen[0].reason, std::string(kRecheckReason));
    EXPECT_TRUE(seen[0].token_live) << "the pause's cancellation does not reach the evaluation";
    EXPECT_TRUE(runtime.script->commands().empty()) << "the main task does not run";

    const std::vector<LiveEvent> events = runtime.queued_events();
    EXPECT_EQ(glc::progress_order(events), (std::vector<std::string>{"goal"})) << "the turn stays held";
    const std::vector<GoalProgress> goals = glc::goal_records(events);
    ASSERT_EQ(goals.size(), 1U);
    EXPECT_TRUE(goals[0].active);
    EXPECT_EQ(goals[0].phase, GoalPhase::Pursuing);
    EXPECT_EQ(goals[0].terminal, std::nullopt);
    EXPECT_EQ(goals[0].round, 2U) << "no new round";
    EXPECT_EQ(goals[0].last_reason, std::string(kRecheckReason));
    // The phase stays Running because the recheck occupies a turn until a verdict arrives, and the
    // recorder sends none.
    EXPECT_EQ(turn_checks::settled_phase(runtime), RuntimePhase::Running);

    const RuntimeAnswer<void> again = recheck(runtime, conversation_handle({"all green"}));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), RuntimeError::busy()) << "the held turn waits for its verdict";
    EXPECT_EQ(evaluations.seen().size(), 1U);
}

TEST(GoalRecheck, AGoalSavedBeforeARestartIsRestoredAndEvaluated) {
    struct Case {
        const char* name;
        GoalPhase phase;
        std::optional<GoalOutcome> terminal;
        bool evaluation_ready;
        bool accepted;
    };
    // Acceptance needs both evaluation_ready and a goal that was pursued or met: the cancelled row
    // is refused although its flag is true, and the last row is refused although its goal was met.
    const Case cases[] = {
        {"a goal brought back paused at the start", GoalPhase::Pursuing, std::nullopt, true, true},
        {"a met goal only the checkpoint keeps", GoalPhase::Satisfied, GoalOutcome::Met, true, true},
        {"a cancelled goal", GoalPhase::Ended, GoalOutcome::Cancelled, true, false},
        {"a goal whose last round was not evaluated", GoalPhase::Satisfied, GoalOutcome::Met, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        goal_session_fixture::BoundSession session;
        RecordedEvaluations evaluations;
        ScriptedRuntimeOptions options;
        // The start is deferred because the checkpoint must be in place before the runtime looks
        // for a saved goal, while placing it needs the runtime's clock for its time stamp.
        options.deferred_start = true;
        options.prepare = [&](RuntimeState& state) {
            session.bind(state);
            state.goal_evaluator = evaluations.starter();
        };
        ScriptedRuntime runtime(std::move(options));
        GoalProgress saved;
        saved.active = c.phase == GoalPhase::Pursuing;
        saved.phase = c.phase;
        saved.terminal = c.terminal;
        saved.round = 3;
        saved.condition = "keep the tests green";
        saved.evaluation_ready = c.evaluation_ready;
        session.place(saved, static_cast<std::int64_t>(now_unix_ms(runtime.clock)));
        runtime.start();

        const RuntimeAnswer<void> rechecked = recheck(runtime, conversation_handle({"all green"}));
        if (!c.accepted) {
            ASSERT_FALSE(rechecked);
            EXPECT_EQ(rechecked.error(), RuntimeError::goal_unavailable(std::string(kNothingToRecheck)));
            EXPECT_TRUE(evaluations.seen().empty());
            EXPECT_FALSE(active_goal(runtime));
            continue;
        }
        ASSERT_TRUE(rechecked) << rechecked.error().display();
        const std::vector<SeenEvaluation> seen = evaluations.seen();
        ASSERT_EQ(seen.size(), 1U);
        EXPECT_EQ(seen[0].condition, "keep the tests green");
        EXPECT_TRUE(seen[0].active);
        EXPECT_TRUE(seen[0].reevaluate_only);
        EXPECT_TRUE(seen[0].token_live);
        const std::optional<GoalProgress> live = active_goal(runtime);
        ASSERT_TRUE(live);
        // The saved round 3 carries over unchanged, since judging finished work starts no round.
        EXPECT_EQ(live->round, 3U);
        EXPECT_EQ(live->phase, GoalPhase::Pursuing);
        (void)turn_checks::settled_phase(runtime);  // one more pass saves the goal
        const GoalProgress written = session.saved();
        EXPECT_TRUE(written.active);
        EXPECT_EQ(written.last_reason, std::string(kRecheckReason));
    }
}

// These requests pass the refusal checks, so the goal is already revived when starting the
// evaluation fails. The runtime must then wind up the half-done recheck: mark the goal failed, end
// the turn it had taken and answer with the error.
TEST(GoalRecheck, AnEvaluationThatCannotStartEndsTheGoalFailedAndReleasesTheTurn) {
    struct Case {
        const char* name;
        bool without_parts;
        bool with_conversation;
        RuntimeError expected;
    };
    const Case cases[] = {
        {"no conversation to evaluate", false, false,
         RuntimeError::goal_unavailable("the recheck carries no conversation to evaluate")},
        {"no runtime parts", true, true, RuntimeError::unavailable()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordedEvaluations evaluations;
        ScriptedRuntimeOptions options;
        options.prepare = [&](RuntimeState& state) {
            state.goal = goal_with_finished_work();
            state.goal_evaluator = evaluations.starter();
            state.turn_counter = 4;
            if (c.without_parts) state.parts.reset();
        };
        ScriptedRuntime runtime(std::move(options));
        const RuntimeAnswer<void> rechecked =
            recheck(runtime, c.with_conversation ? conversation_handle({"all green"}) : nullptr);
        ASSERT_FALSE(rechecked);
        EXPECT_EQ(rechecked.error(), c.expected) << rechecked.error().display();
        EXPECT_TRUE(evaluations.seen().empty());

        const std::vector<LiveEvent> events = runtime.queued_events();
        // The first goal record is the revival, the second the failure, and the turn's end comes
        // last, so a front end learns the goal's fate before the turn closes.
        EXPECT_EQ(glc::progress_order(events), (std::vector<std::string>{"goal", "goal", "end"}));
        const std::vector<GoalProgress> goals = glc::goal_records(events);
        ASSERT_EQ(goals.size(), 2U);
        EXPECT_EQ(goals[0].phase, GoalPhase::Pursuing);
        EXPECT_EQ(goals[1].terminal, GoalOutcome::Failed);
        EXPECT_EQ(goals[1].last_reason, c.expected.display());
        const live::TurnEnded ended = turn_checks::last_turn_end(events);
        // The recheck takes the next turn number: the counter was set to 4, so the turn that ends
        // is 5.
        EXPECT_EQ(ended.turn, 5U);
        EXPECT_EQ(ended.code, static_cast<std::uint8_t>(kernel::StopReason::Stopped));
        EXPECT_EQ(turn_checks::settled_phase(runtime), RuntimePhase::Idle);
        EXPECT_FALSE(active_goal(runtime));
    }
}

}  // namespace
}  // namespace quorvel::coding::runtime
