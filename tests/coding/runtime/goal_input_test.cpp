// A goal's share of delivered input through the runtime task: the person's message resumes a paused
// goal (with its recovery context when recovery data waits), ends the turn a goal holds before the
// next one starts, and input from elsewhere leaves a paused goal alone.
#include <gtest/gtest.h>

#include <chrono>

#include "coding/runtime/deliver_context.hpp"
#include "coding/runtime/goal_backoff.hpp"
#include "coding/runtime/runtime_state.hpp"
#include "goal_loop_checks.hpp"
#include "turn_checks.hpp"

namespace quorvel::coding::runtime {
namespace {

using quorvel::testing::ScriptedRuntime;
using quorvel::testing::ScriptedRuntimeOptions;
namespace glc = goal_loop_checks;
namespace fe = harness::frontend;

// Delivers messages to a scripted runtime whose goal was put in a chosen state beforehand, then
// checks what the engine was sent and which goal and turn events were queued. The prepare callback
// sets the goal up, deliver_input sends one message and waits for its receipt, and sent_context
// reads the context that went along with it. A message without an origin stands for the person;
// one with an origin comes from elsewhere and must leave a paused goal as it is.
constexpr std::string_view kInputGoal = "keep the tests green";

GoalController input_goal(Clock::MonoTime now, std::uint32_t max_rounds = 0, std::uint64_t time_limit_secs = 0) {
    return goal::new_state(1, std::string(kInputGoal), max_rounds, time_limit_secs, now);
}

RuntimeAnswer<DeliverReceipt> deliver_input(ScriptedRuntime& runtime, std::string text,
                                            std::optional<std::string> origin = std::nullopt) {
    auto got = runtime.ask<DeliverReceipt>([&](Reply<DeliverReceipt> reply) {
        return command::Deliver{0,      std::nullopt,    std::nullopt, std::nullopt, std::move(origin),
                                std::nullopt, std::move(text), {},           std::move(reply)};
    });
    // No answer at all becomes a cancelled error, so callers have a single failure to check.
    if (!got) return RuntimeError::cancelled();
    return std::move(*got);
}

// The context the engine got with its `index`th command; none for a message sent without one.
std::optional<std::string> sent_context(const ScriptedRuntime& runtime, std::size_t index) {
    const std::vector<EngineCommand> sent = runtime.script->commands();
    // Returns a text and not an empty optional, so a command that was never sent can't be mistaken
    // for one sent without context.
    if (index >= sent.size()) return "(nothing sent)";
    if (const auto* noted = std::get_if<fe::PromptWithOrigin>(&sent[index])) return noted->origin;
    return std::nullopt;
}

TEST(GoalInput, AMessageResumesAPausedGoalAndCarriesItsRecoveryContextOnce) {
    struct Case {
        const char* name;
        std::function<void(GoalController&, Clock::MonoTime)> pause;
        std::optional<std::string> expected_context;
    };
    // A pause by the person leaves no recovery context, whereas a retained goal has one even if no
    // report was recorded; the context is then built from the goal text alone.
    const Case cases[] = {
        {"paused by the person",
         [](GoalController& g, Clock::MonoTime now) { goal::pause(g, "paused by user", now); }, std::nullopt},
        {"retained with a recorded report",
         [](GoalController& g, Clock::MonoTime now) {
             // The report is recorded before the goal is retained, and the expected context quotes
             // it.
             g.latest_report = "edited src/a.c; the parser test still fails";
             goal::retain(g, "evaluation recovery budget exhausted; goal retained: timeout", now);
         },
         goal_recovery_context(kInputGoal, "edited src/a.c; the parser test still fails")},
        {"retained before any report",
         [](GoalController& g, Clock::MonoTime now) { goal::retain(g, "bounded evidence insufficient", now); },
         goal_recovery_context(kInputGoal, std::nullopt)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedRuntimeOptions options;
        options.prepare = [&](RuntimeState& state) {
            state.goal = input_goal(state.clock->mono_now());
            c.pause(*state.goal, state.clock->mono_now());
        };
        ScriptedRuntime runtime(std::move(options));
        const RuntimeAnswer<DeliverReceipt> first = deliver_input(runtime, "go on");
        ASSERT_TRUE(first) << first.error().display();
        EXPECT_EQ(first->disposition, DeliverDisposition::NewTurn);
        // Index 0 is the command for the first message, and index 1 below is the one for the
        // second.
        EXPECT_EQ(sent_context(runtime, 0), c.expected_context);

        const std::vector<GoalProgress> goals = glc::goal_records(runtime.queued_events());
        ASSERT_EQ(goals.size(), 1U);
        EXPECT_TRUE(goals[0].active);
        EXPECT_EQ(goals[0].phase, GoalPhase::Pursuing);
        EXPECT_EQ(goals[0].terminal, std::nullopt);
        EXPECT_EQ(goals[0].last_reason, std::nullopt) << "the pause reason is cleared";

        // By now the goal is running again, so a second message must not bring the old context
        // along.
        ASSERT_TRUE(deliver_input(runtime, "and the docs"));
        EXPECT_EQ(sent_context(runtime, 1), std::nullopt) << "the recovery data was consumed";
    }
}

TEST(GoalInput, AGoalPausedAtItsCapStartsOverAtRoundZeroWithAFreshDeadline) {
    ScriptedRuntimeOptions options;
    options.prepare = [](RuntimeState& state) {
        const Clock::MonoTime now = state.clock->mono_now();
        state.goal = input_goal(now, /*max_rounds=*/5, /*time_limit_secs=*/600);
        // Equal to the maximum of 5, so the goal has used up its rounds when it is paused.
        state.goal->round = 5;
        goal::pause_at_cap(*state.goal, "已达轮数预算（5 轮）· 继续对话即推进", now);
    };
    ScriptedRuntime runtime(std::move(options));
    // 1000 seconds exceed the limit of 600, so keeping the old deadline would leave the resumed
    // goal with no time at all.
    runtime.clock.advance(std::chrono::seconds(1000));  // past the old deadline
    ASSERT_TRUE(deliver_input(runtime, "keep going"));

    const std::vector<GoalProgress> goals = glc::goal_records(runtime.queued_events());
    ASSERT_EQ(goals.size(), 1U);
    EXPECT_TRUE(goals[0].active);
    EXPECT_EQ(goals[0].phase, GoalPhase::Pursuing);
    EXPECT_EQ(goals[0].terminal, std::nullopt) << "no longer stopped at the cap";
    EXPECT_EQ(goals[0].round, 0U);
    EXPECT_EQ(goals[0].max_rounds, 5U);
    // The full 600 seconds count from the resume, while the elapsed time keeps the 1000 seconds
    // since the goal was created.
    EXPECT_EQ(goals[0].report.remaining_time_secs, 600U);
    EXPECT_EQ(goals[0].elapsed_secs, 1000U) << "the time already spent is kept";
}

// The goal keeps turn 6 open while its evaluation is pending. New input must close that turn
// before turn 7 starts, or the two would overlap.
TEST(GoalInput, InputWhileAGoalHoldsItsTurnEndsThatTurnFirst) {
    ScriptedRuntimeOptions options;
    options.prepare = [](RuntimeState& state) {
        state.goal = input_goal(state.clock->mono_now());
        (void)goal::mark_awaiting_evaluation(*state.goal, state.clock->mono_now());
        state.goal->waiting_for_background = true;
        // Counter and active turn are both 6, which is why the receipt must name turn 7.
        state.turn_counter = 6;
        state.active_turn = 6;
        // The held turn keeps the stop reason it will end with; the end event below must report
        // this code under turn 6.
        state.held_turn = HeldTurn{nullptr, static_cast<std::uint8_t>(kernel::StopReason::MaxRounds), {}};
    };
    ScriptedRuntime runtime(std::move(options));
    const RuntimeAnswer<DeliverReceipt> receipt = deliver_input(runtime, "also fix the docs");
    ASSERT_TRUE(receipt) << receipt.error().display();
    EXPECT_EQ(receipt->disposition, DeliverDisposition::NewTurn);
    EXPECT_EQ(receipt->turn, 7U);

    const std::vector<LiveEvent> events = runtime.queued_events();
    // The order matters: the goal record that drops the evaluation comes before the end of the
    // turn it was holding.
    EXPECT_EQ(glc::progress_order(events), (std::vector<std::string>{"goal", "end"}))
        << "the pending evaluation is dropped, then the held turn ends";
    const std::vector<GoalProgress> goals = glc::goal_records(events);
    ASSERT_EQ(goals.size(), 1U);
    EXPECT_EQ(goals[0].recovery, std::nullopt);
    const live::TurnEnded ended = turn_checks::last_turn_end(events);
    EXPECT_EQ(ended.turn, 6U);
    EXPECT_EQ(ended.code, static_cast<std::uint8_t>(kernel::StopReason::MaxRounds));
    EXPECT_EQ(glc::first_prompt_text(*runtime.script), "also fix the docs");
    EXPECT_EQ(turn_checks::settled_phase(runtime), RuntimePhase::Running);
}

// Input with an origin still reaches the engine, but it neither resumes the goal nor uses up its
// recovery data.
TEST(GoalInput, InputFromElsewhereNeverResumesAPausedGoal) {
    ScriptedRuntimeOptions options;
    options.prepare = [](RuntimeState& state) {
        state.goal = input_goal(state.clock->mono_now());
        state.goal->latest_report = "ran the tests";
        goal::retain(*state.goal, "bounded evidence insufficient", state.clock->mono_now());
    };
    ScriptedRuntime runtime(std::move(options));
    ASSERT_TRUE(deliver_input(runtime, "job 4 finished", "background-job"));
    const std::vector<EngineCommand> sent = runtime.script->commands();
    ASSERT_EQ(sent.size(), 1U);
    // Goes out as named input and not as a prompt with recovery context.
    EXPECT_TRUE(std::holds_alternative<fe::NamedInput>(sent[0]));
    EXPECT_TRUE(glc::goal_records(runtime.queued_events()).empty()) << "the goal stays paused";

    // The recovery data is still there for the person's next message.
    ASSERT_TRUE(deliver_input(runtime, "go on"));
    // Index 1, because the background message took index 0. The context is the same as if that
    // message had not come in between.
    EXPECT_EQ(sent_context(runtime, 1), goal_recovery_context(kInputGoal, "ran the tests"));
}

}  // namespace
}  // namespace quorvel::coding::runtime
