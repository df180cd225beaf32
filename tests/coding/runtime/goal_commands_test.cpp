// The goal commands through the runtime handle: refusals that leave the goal alone, a goal's first
// round and its estimated cap, a loop or a stop ending it, clearing and pausing it with the turn
// it holds or runs, and round caps that do not apply.
#include "coding/runtime/goal_commands.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "../../base/temp_dir.hpp"
#include "capabilities/session/event_log.hpp"
#include "capabilities/session/locks.hpp"
#include "coding/parts/new_session_records.hpp"
#include "coding/runtime/goal_checkpoint_upkeep.hpp"
#include "coding/runtime/person_requests.hpp"

#include "coding/runtime/runtime_limits.hpp"
#include "coding/runtime/runtime_state.hpp"
#include "coding/runtime/status_queries.hpp"
#include "goal_loop_checks.hpp"
#include "support/env_of.hpp"
#include "turn_checks.hpp"

namespace quorvel::coding::runtime {
namespace {

using quorvel::testing::ScriptedRuntimeOptions;
namespace glc = goal_loop_checks;
namespace fe = harness::frontend;

// Tests that need a goal already in force plant this one through options.prepare. Its text differs
// from the conditions they start, so a surviving goal can be told from a new one.
GoalController standing_goal(std::uint64_t id = 1) {
    return goal::new_state(id, "keep the tests green", 0, 0, Clock::MonoTime{});
}

// The active goal's progress as a status query sees it; none without an active goal.
std::optional<GoalProgress> active_goal_of(glc::ScriptedRuntime& runtime) {
    // Asking the runtime, rather than reading prepared state, shows what the runtime itself holds
    // once it has worked through the commands sent earlier.
    auto status = runtime.ask<Shared<GoalAndLoopStatusAnswer>>(
        [](auto reply) { return command::GoalAndLoopStatus{0, std::move(reply)}; });
    // Each layer is tested before it is dereferenced: the wait's result, the answer inside it, the
    // shared pointer, then the goal. A query that fails therefore reads the same as having no
    // active goal.
    if (!status || !*status || !**status || !(**status)->goal) return std::nullopt;
    return *(**status)->goal;
}

// An engine whose turns start on every prompt and end when the test says; snapshots come at once.
void script_goal_turns(glc::ScriptedRuntime& runtime) {
    // TurnFinished is left out on purpose: a test that wants the round to end pushes it itself, so
    // it can act while the turn is still open.
    runtime.script->react = [](const EngineCommand& command, quorvel::testing::EngineScript& script) {
        if (std::holds_alternative<fe::Prompt>(command)) {
            script.push(fe::TurnStarted{1});
        } else if (std::holds_alternative<fe::Transcript>(command)) {
            script.push(fe::TranscriptSnapshot{});
        }
    };
}

// Each case adds one blocker on top of the same standing goal and expects an error, no goal
// record, no engine command, and the old goal still answering a status query.
TEST(GoalCommands, GoalStartRefusalsLeaveTheStandingGoalAlone) {
    struct Case {
        const char* name;
        std::function<void(RuntimeState&)> prepare;
        std::string condition;
        std::uint64_t generation;
        RuntimeError expected;
    };
    // The last two rows reach the 32768-byte limit by different routes. 32769 plain characters are
    // one byte over. 20000 bytes of 0xFF fit as given, but each one becomes U+FFFD, which takes
    // three bytes in UTF-8, so 60000 bytes would be stored.
    const Case cases[] = {
        {"a pending follow-up",
         [](RuntimeState& s) { s.follow_up = PendingFollowUp{std::nullopt, "lint", {}, {}, 0}; }, "ship it", 0,
         RuntimeError::command_refused("clear the pending follow-up before starting goal/loop")},
        {"a turn running",
         [](RuntimeState& s) {
             s.active_turn = 3;
             s.turn_in_flight = true;
         },
         "ship it", 0, RuntimeError::busy()},
        {"a stale generation", [](RuntimeState&) {}, "ship it", 2, RuntimeError::busy()},
        {"a condition too long to restore", [](RuntimeState&) {}, std::string(32769, 'x'), 0,
         RuntimeError::goal_unavailable("goal condition exceeds 32768 bytes")},
        {"stray bytes that outgrow the limit once stored as UTF-8", [](RuntimeState&) {},
         std::string(20000, '\xff'), 0, RuntimeError::goal_unavailable("goal condition exceeds 32768 bytes")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedRuntimeOptions options;
        // The goal is set before the case's own preparation, so a case can build on it. Capturing
        // by reference works because the runtime lives no longer than this pass of the loop.
        options.prepare = [&](RuntimeState& state) {
            state.goal = standing_goal();
            c.prepare(state);
        };
        glc::ScriptedRuntime runtime(std::move(options));
        const RuntimeAnswer<void> started = glc::start_goal(runtime, c.condition, {}, c.generation);
        ASSERT_FALSE(started);
        EXPECT_EQ(started.error(), c.expected) << started.error().display();
        EXPECT_TRUE(glc::goal_records(runtime.queued_events()).empty());
        EXPECT_TRUE(runtime.script->commands().empty());
        // Silence on the event queue would not prove that the goal survived, so the runtime is
        // asked for it and the old text compared.
        const std::optional<GoalProgress> standing = active_goal_of(runtime);
        ASSERT_TRUE(standing);
        EXPECT_EQ(standing->condition, "keep the tests green");
    }
}

// The cap arrives in two steps. The goal starts at once with the configured 40 rounds, and a
// second progress record later carries the 300 estimated from the account's two limit windows, so
// starting does not wait for the estimate.
TEST(GoalCommands, AGoalsFirstRoundIsOrdinaryInputAndItsEstimatedCapComesBack) {
    auto account = std::make_shared<glc::ScriptedRateLimits>(
        std::vector<parts::RateLimitWindow>{glc::limit_window(3600, 1000), glc::limit_window(604800, 50)});
    ScriptedRuntimeOptions options;
    options.prepare = [&](RuntimeState& state) {
        // Set directly in the config, 40 is just the starting value and gives way to the estimate.
        // The same number read from the environment stands, as
        // ANumericRoundLimitInTheEnvironmentIsNotEstimated checks.
        state.config.goal_max_rounds = 40;
        state.config.settings.model.emplace().provider = "brevix";
        // The test keeps its own shared pointer to the source so it can read the count of requests
        // after the runtime has used it.
        state.parts->rate_limit_source = account;
    };
    glc::ScriptedRuntime runtime(std::move(options));
    kernel::ImageContent picture;
    picture.media_type = "image/png";
    picture.data = "iVBORw0KGgo=";
    // Exactly 32768 bytes, the largest accepted size; one byte more is refused in the refusal
    // table above.
    const std::string condition(32768, 'c');  // the longest condition that can come back
    const RuntimeAnswer<void> started = glc::start_goal(runtime, condition, {picture});
    ASSERT_TRUE(started) << started.error().display();
    ASSERT_TRUE(runtime.wait_for_engine_commands(1));
    const std::vector<EngineCommand> sent = runtime.script->commands();
    const auto* prompt = std::get_if<fe::Prompt>(&sent.front());
    ASSERT_TRUE(prompt);
    // Comparing inside EXPECT_TRUE keeps a failure from printing two 32 KB strings, which
    // EXPECT_EQ would do.
    EXPECT_TRUE(prompt->text == condition) << "the condition is the first round's text";
    EXPECT_EQ(prompt->attachments.size(), 1U);

    // Reading stops at the first progress event, so this batch holds the 40-round record and
    // leaves the estimate's record for the next read. Draining the whole queue here could mix the
    // two. The default-built event serves just to obtain its tag.
    std::vector<GoalProgress> goals = glc::goal_records(runtime.events_through(live_event_tag(LiveEvent(live::GoalProgressChanged{}))));
    ASSERT_EQ(goals.size(), 1U);
    EXPECT_EQ(goals[0].phase, GoalPhase::Pursuing);
    EXPECT_TRUE(goals[0].active);
    EXPECT_EQ(goals[0].max_rounds, 40U);
    goals = glc::goal_records(runtime.events_through(live_event_tag(LiveEvent(live::GoalProgressChanged{}))));
    ASSERT_EQ(goals.size(), 1U) << "the estimate's cap is published";
    EXPECT_EQ(goals[0].max_rounds, 300U);
    // One goal start costs one request to the rate limit source.
    EXPECT_EQ(account->asked.load(), 1);
    EXPECT_EQ(turn_checks::settled_phase(runtime), RuntimePhase::Running);
}

// Two stray bytes give two replacement characters, one for each byte. The status query shows that
// the converted text is what the live goal holds, so a running goal and a restored one agree.
TEST(GoalCommands, AConditionWithStrayBytesIsHeldAsItIsStored) {
    glc::ScriptedRuntime runtime;
    ASSERT_TRUE(glc::start_goal(runtime, "ship \xff\xfe it"));
    const std::optional<GoalProgress> goal = active_goal_of(runtime);
    ASSERT_TRUE(goal);
    EXPECT_EQ(goal->condition, "ship \uFFFD\uFFFD it") << "the text a restart brings back";
}

TEST(GoalCommands, AFirstRoundQueuedBehindANewerStartIsDropped) {
    struct Case {
        const char* name;
        bool second_is_loop;
    };
    for (const Case c : {Case{"goal then goal", false}, Case{"goal then loop", true}}) {
        SCOPED_TRACE(c.name);
        ScriptedRuntimeOptions options;
        // Holding back the start lets both commands sit in the queue before the runtime handles
        // either one, which makes the ordering certain instead of a race.
        options.deferred_start = true;
        glc::ScriptedRuntime runtime(std::move(options));
        script_goal_turns(runtime);
        auto sender = glc::self_sender(runtime);
        // Both starts are queued before the first one's round is, so that round waits behind the second start.
        auto first = runtime.send<void>([&](Reply<void> reply) {
            return command::StartGoal{0, sender, "old condition", {}, std::move(reply)};
        });
        // The return type is spelled out because the two branches return different command types,
        // and a lambda cannot deduce one type from both.
        auto second = runtime.send<void>([&](Reply<void> reply) -> RuntimeCommandVariant {
            if (c.second_is_loop) return command::StartLoop{0, sender, "new prompt", std::nullopt, std::move(reply)};
            return command::StartGoal{0, sender, "new prompt", {}, std::move(reply)};
        });
        runtime.start();
        // The superseded start still succeeds: it was accepted when handled, and just its queued
        // round is dropped afterwards.
        ASSERT_TRUE(glc::answer_of(runtime.wait(first)));
        ASSERT_TRUE(glc::answer_of(runtime.wait(second)));
        ASSERT_TRUE(runtime.wait_for_engine_commands(1));
        (void)turn_checks::settled_phase(runtime);
        std::vector<std::string> prompts;
        // Other engine commands may sit among these, so prompts alone are collected. A leftover
        // first round would show up as an extra "old condition" entry.
        for (const EngineCommand& sent : runtime.script->commands()) {
            if (const auto* prompt = std::get_if<fe::Prompt>(&sent)) prompts.push_back(prompt->text);
        }
        EXPECT_EQ(prompts, (std::vector<std::string>{"new prompt"})) << "the superseded goal's text never runs";
    }
}

// The account is wired up as in the estimate test, so an estimate would be possible. A request
// count of zero shows that the configured number, not a missing source, prevents it.
TEST(GoalCommands, ANumericRoundLimitInTheEnvironmentIsNotEstimated) {
    auto account = std::make_shared<glc::ScriptedRateLimits>(
        std::vector<parts::RateLimitWindow>{glc::limit_window(3600, 1000)});
    ScriptedRuntimeOptions options;
    options.prepare = [&](RuntimeState& state) {
        // This replaces the whole config, so the provider has to be set after it or it would be
        // lost. The spaces around 40 check that padding does not stop the value from counting as a
        // number.
        state.config = resolve_runtime_limits(RuntimeSettings{},
                                              test_support::env_of({{"QUORVEL_GOAL_MAX_ROUNDS", " 40 "}}));
        state.config.settings.model.emplace().provider = "brevix";
        state.parts->rate_limit_source = account;
    };
    glc::ScriptedRuntime runtime(std::move(options));
    ASSERT_TRUE(glc::start_goal(runtime, "ship it"));
    const std::optional<GoalProgress> goal = active_goal_of(runtime);
    ASSERT_TRUE(goal);
    EXPECT_EQ(goal->max_rounds, 40U);
    EXPECT_EQ(account->asked.load(), 0) << "the configured limit stands";
}

// The expected order is the goal's final record, the end of the turn it held, then the loop's
// first record, so a listener sees the old goal closed before the new work appears.
TEST(GoalCommands, ALoopAfterAGoalEndsItSupersededByLoop) {
    // The goal's round ends and its turn is held for an evaluation that never answers.
    ScriptedRuntimeOptions options;
    // The evaluator returns without using the sender it is given, which keeps the turn held for as
    // long as the test needs it.
    options.prepare = [](RuntimeState& state) {
        state.goal_evaluator = [](std::uint64_t, const GoalController&, std::span<const kernel::Message>,
                                  async::Sender<EvaluatorOutcome>) {};
    };
    glc::ScriptedRuntime runtime(std::move(options));
    script_goal_turns(runtime);
    ASSERT_TRUE(glc::start_goal(runtime, "ship it"));
    ASSERT_TRUE(runtime.wait_for_engine_commands(1));
    runtime.script->push(fe::TurnFinished{kernel::StopReason::Stopped, 1, std::nullopt});
    // Several progress records may come before the one that marks the evaluation as ready, so they
    // are read one at a time. Starting the loop earlier could catch the turn still running instead
    // of held. An empty batch fails the test rather than spinning forever.
    for (bool held = false; !held;) {
        const auto goals = glc::goal_records(runtime.events_through(live_event_tag(LiveEvent(live::GoalProgressChanged{}))));
        ASSERT_FALSE(goals.empty());
        held = goals.back().evaluation_ready;
    }

    ASSERT_TRUE(glc::start_loop(runtime, "poll CI"));
    const auto events = runtime.queued_events();
    EXPECT_EQ(glc::progress_order(events), (std::vector<std::string>{"goal", "end", "loop"}));
    const auto goals = glc::goal_records(events);
    ASSERT_EQ(goals.size(), 1U);
    EXPECT_EQ(goals[0].terminal, GoalOutcome::Failed);
    EXPECT_EQ(goals[0].phase, GoalPhase::Ended);
    EXPECT_EQ(goals[0].last_reason, "superseded by /loop");
    EXPECT_FALSE(active_goal_of(runtime));
}

// Goal-over-goal counterpart of the loop case: the old goal ends as failed, its held turn is
// released, and then the new goal is announced.
TEST(GoalCommands, ANewGoalReleasesTheTurnTheOldOneHeld) {
    ScriptedRuntimeOptions options;
    options.prepare = [](RuntimeState& state) {
        state.goal = standing_goal();
        // Keeps the id counter in step with the standing goal, whose id is 1.
        state.goal_loop_ids = 1;
        // An active turn with held_turn set and turn_in_flight left alone is how these tests
        // describe a held turn: the engine is done with it, but it has not been ended for
        // listeners.
        state.active_turn = 6;
        state.held_turn.emplace();
    };
    glc::ScriptedRuntime runtime(std::move(options));
    ASSERT_TRUE(glc::start_goal(runtime, "ship it"));
    const auto events = runtime.queued_events();
    EXPECT_EQ(glc::progress_order(events), (std::vector<std::string>{"goal", "end", "goal"}));
    const auto goals = glc::goal_records(events);
    ASSERT_EQ(goals.size(), 2U);
    EXPECT_EQ(goals[0].last_reason, "superseded by /goal");
    EXPECT_EQ(goals[0].terminal, GoalOutcome::Failed);
    EXPECT_EQ(goals[1].condition, "ship it");
    EXPECT_TRUE(goals[1].active);
    // Indexing the raw events, not the filtered order, also checks that the turn's end directly
    // follows the old goal's record.
    EXPECT_EQ(turn_checks::last_turn_end({events[1]}).code, 8);
}

// The goal's cancelled record has to come before the turn's end. With the order reversed, a
// listener would see the turn finish while the goal still looked active.
TEST(GoalCommands, StopCancelsTheGoalBeforeReleasingItsTurn) {
    ScriptedRuntimeOptions options;
    options.prepare = [](RuntimeState& state) {
        state.goal = standing_goal();
        state.active_turn = 6;
        state.held_turn.emplace();
    };
    glc::ScriptedRuntime runtime(std::move(options));
    const RuntimeAnswer<void> stopped =
        glc::answer_of(runtime.ask<void>([](Reply<void> reply) { return command::Stop{0, std::move(reply)}; }));
    ASSERT_TRUE(stopped) << stopped.error().display();
    const auto events = runtime.queued_events();
    EXPECT_EQ(glc::progress_order(events), (std::vector<std::string>{"goal", "end"}));
    const auto goals = glc::goal_records(events);
    ASSERT_EQ(goals.size(), 1U);
    EXPECT_EQ(goals[0].terminal, GoalOutcome::Cancelled);
    EXPECT_EQ(goals[0].last_reason, "cancelled by user");
    EXPECT_FALSE(active_goal_of(runtime));
    // A held turn needs nothing more from the engine, so the runtime is idle at once, without
    // waiting for a further engine event.
    EXPECT_EQ(runtime.phase(), RuntimePhase::Idle);
}

// Stop and clear share one expectation: both questions are reported resolved, lowest id first, and
// a further clear reports neither of them again.
TEST(GoalCommands, StopAndClearCloseTheOpenGoalQuestions) {
    struct Case {
        const char* name;
        std::function<RuntimeAnswer<void>(glc::ScriptedRuntime&)> command;
        GoalOutcome outcome;
    };
    const Case cases[] = {
        {"stop",
         [](glc::ScriptedRuntime& r) {
             return glc::answer_of(r.ask<void>([](Reply<void> reply) { return command::Stop{0, std::move(reply)}; }));
         },
         GoalOutcome::Cancelled},
        {"clear", [](glc::ScriptedRuntime& r) { return glc::clear_goal(r); }, GoalOutcome::Cancelled},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedRuntimeOptions options;
        options.prepare = [](RuntimeState& state) {
            state.goal = standing_goal();
            state.goal_questions.loaded = true;
            // Each question is entered twice under the same id, as a pending goal question and as
            // an open request, so that the two records agree before the command runs.
            for (std::uint64_t id : {12U, 40U}) {
                state.goal_questions.pending.emplace(id, GoalQuestion{id, {}, 0});
                state.open_requests.emplace(id, std::string(kQuestionKind));
            }
        };
        glc::ScriptedRuntime runtime(std::move(options));
        const RuntimeAnswer<void> done = c.command(runtime);
        ASSERT_TRUE(done) << done.error().display();
        std::vector<std::uint64_t> resolved;
        for (const LiveEvent& event : runtime.queued_events()) {
            if (const auto* closed = std::get_if<live::UserInputResolved>(&event)) resolved.push_back(closed->request);
        }
        EXPECT_EQ(resolved, (std::vector<std::uint64_t>{12, 40}));
        const auto goals = glc::goal_records(runtime.queued_events());
        for (const GoalProgress& goal : goals) EXPECT_EQ(goal.terminal, c.outcome);
        // Clearing again succeeds even with no goal left. It also serves as a probe: a question
        // that the first command had left behind would be resolved now and fail the check below.
        ASSERT_TRUE(glc::clear_goal(runtime));
        for (const LiveEvent& event : runtime.queued_events()) {
            EXPECT_FALSE(std::holds_alternative<live::UserInputResolved>(event)) << "no question is left open";
        }
    }
}

// The turn's state decides what clearing does. A held turn is ended on the spot without engine
// commands, while a running one gets commands 7 and 5 and stays open, which is why its order has
// no "end".
TEST(GoalCommands, ClearingTheGoalSettlesItsTurn) {
    enum class Turn { None, Held, Running };
    struct Case {
        const char* name;
        bool with_goal;
        Turn turn;
        std::vector<std::size_t> engine;
        std::vector<std::string> order;
    };
    const Case cases[] = {
        {"no goal", false, Turn::None, {}, {}},
        {"a held turn", true, Turn::Held, {}, {"goal", "end"}},
        {"a running turn", true, Turn::Running, {7, 5}, {"goal"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedRuntimeOptions options;
        options.prepare = [&](RuntimeState& state) {
            if (c.with_goal) state.goal = standing_goal();
            // Planted in each case because a pending follow-up makes a goal start fail. The later
            // successful start_goal is therefore proof that clearing removed it, even in the case
            // without a goal.
            state.follow_up = PendingFollowUp{std::nullopt, "lint", {}, {}, 0};
            if (c.turn == Turn::None) return;
            state.active_turn = 6;
            // Held and running exclude each other here: both have active turn 6, but one sets
            // held_turn and the other turn_in_flight.
            if (c.turn == Turn::Held) state.held_turn.emplace();
            state.turn_in_flight = c.turn == Turn::Running;
        };
        glc::ScriptedRuntime runtime(std::move(options));
        const RuntimeAnswer<void> cleared = glc::clear_goal(runtime);
        ASSERT_TRUE(cleared) << cleared.error().display();
        EXPECT_EQ(runtime.script->command_numbers(), c.engine);
        const auto events = runtime.queued_events();
        EXPECT_EQ(glc::progress_order(events), c.order);
        for (const GoalProgress& goal : glc::goal_records(events)) {
            EXPECT_EQ(goal.terminal, GoalOutcome::Cancelled);
            EXPECT_EQ(goal.last_reason, "cleared by user");
        }
        if (c.turn == Turn::Held) EXPECT_EQ(turn_checks::last_turn_end(events).code, 8);
        if (c.turn == Turn::Running) {
            // The goal is gone but its turn is not, so new input is turned away as busy instead of
            // being mixed into a turn that is being cancelled.
            const RuntimeAnswer<DeliverReceipt> next = glc::answer_of_receipt(runtime, "and now?");
            ASSERT_FALSE(next);
            EXPECT_EQ(next.error(), RuntimeError::busy()) << "the cancel is pending until the turn ends";
        } else {
            EXPECT_TRUE(glc::start_goal(runtime, "again")) << "the clear emptied the follow-up slot";
        }
    }
}

// Pausing a running turn takes two stages: the goal is marked paused at once, while the turn ends
// later, when the engine's transcript snapshot arrives.
TEST(GoalCommands, PausingStopsARunningTurnAfterAnsweringItsQuestionsEmpty) {
    // The options are built by a lambda called on the spot, so the runtime can be constructed in a
    // single declaration.
    glc::ScriptedRuntime runtime([] {
        ScriptedRuntimeOptions options;
        options.prepare = [](RuntimeState& state) {
            state.goal = standing_goal();
            state.active_turn = 6;
            state.turn_in_flight = true;
            state.open_requests = {{11, "question"}, {12, "question"}};
        };
        return options;
    }());
    const RuntimeAnswer<void> paused = glc::pause_goal(runtime);
    ASSERT_TRUE(paused) << paused.error().display();
    const auto commands = runtime.script->commands();
    // Number 4 is the answer command, so both questions are answered before 7 and 5, the same pair
    // that clearing a running goal sends. The assertion also guards the lookups below, since
    // std::get throws if a command is of another type.
    ASSERT_EQ(runtime.script->command_numbers(), (std::vector<std::size_t>{4, 4, 7, 5}));
    EXPECT_EQ(std::get<fe::Answer>(commands[0]).question_id, 11U);
    EXPECT_EQ(std::get<fe::Answer>(commands[1]).question_id, 12U);
    EXPECT_TRUE(std::get<fe::Answer>(commands[1]).value->is_null());
    const auto goals = glc::goal_records(runtime.queued_events());
    ASSERT_EQ(goals.size(), 1U);
    EXPECT_EQ(goals[0].phase, GoalPhase::Paused);
    // Inactive without a terminal outcome is what sets a paused goal apart from an ended one, and
    // it leaves the goal open to being resumed.
    EXPECT_FALSE(goals[0].active);
    EXPECT_FALSE(goals[0].terminal);
    EXPECT_EQ(goals[0].last_reason, "paused by user; continue the conversation to resume");
    // The phase stays Running because the engine has not yet answered the cancel.
    EXPECT_EQ(runtime.phase(), RuntimePhase::Running);

    // The snapshot lets the runtime close the turn, which then ends with the Cancelled stop
    // reason.
    runtime.script->push(fe::TranscriptSnapshot{});
    EXPECT_EQ(turn_checks::last_turn_end(runtime.events_through(live_event_tag(LiveEvent(live::TurnEnded{})))).code,
              static_cast<std::uint8_t>(kernel::StopReason::Cancelled));
}

TEST(GoalCommands, PausingSettlesWhateverTurnThereIs) {
    enum class Turn { None, Held, RunningEngineGone };
    struct Case {
        const char* name;
        bool with_goal;
        Turn turn;
        std::optional<RuntimeError> answer;
        std::vector<std::string> order;
        std::optional<GoalPhase> phase;  // of the published goal
        RuntimePhase runtime_phase;
    };
    // With the engine gone, the goal is published twice: first for the pause, then as ended once
    // delivery of the cancel fails. That is why the order is goal, goal and the phase column
    // describes the last record.
    const Case cases[] = {
        {"no goal", false, Turn::None, RuntimeError::unavailable(), {}, std::nullopt, RuntimePhase::Idle},
        {"an idle goal", true, Turn::None, std::nullopt, {"goal"}, GoalPhase::Paused, RuntimePhase::Idle},
        {"a held turn", true, Turn::Held, std::nullopt, {"goal", "end"}, GoalPhase::Paused, RuntimePhase::Idle},
        {"the engine gone mid-turn", true, Turn::RunningEngineGone, RuntimeError::delivery_failed(), {"goal", "goal"},
         GoalPhase::Ended, RuntimePhase::Stopped},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedRuntimeOptions options;
        // Refusing commands makes the cancel fail while a turn is in flight. The other cases have
        // no running turn, so they send nothing that could be refused.
        options.engine_refuses = c.turn == Turn::RunningEngineGone;
        options.prepare = [&](RuntimeState& state) {
            if (c.with_goal) state.goal = standing_goal();
            if (c.turn == Turn::None) return;
            state.active_turn = 6;
            if (c.turn == Turn::Held) state.held_turn.emplace();
            state.turn_in_flight = c.turn != Turn::Held;
        };
        glc::ScriptedRuntime runtime(std::move(options));
        const RuntimeAnswer<void> paused = glc::pause_goal(runtime);
        if (c.answer) {
            ASSERT_FALSE(paused);
            EXPECT_EQ(paused.error(), *c.answer);
        } else {
            EXPECT_TRUE(paused) << paused.error().display();
        }
        const auto events = runtime.queued_events();
        EXPECT_EQ(glc::progress_order(events), c.order);
        const auto goals = glc::goal_records(events);
        // An empty list maps to nullopt so that the case without a goal can share this comparison.
        // back() is taken because the failed pause publishes two records.
        EXPECT_EQ(goals.empty() ? std::nullopt : std::optional(goals.back().phase), c.phase);
        if (c.turn == Turn::RunningEngineGone)
            EXPECT_EQ(goals.back().last_reason, "pause failed: cancel delivery failed");
        if (c.turn == Turn::Held) EXPECT_EQ(turn_checks::last_turn_end(events).code, 8);
        EXPECT_EQ(runtime.phase(), c.runtime_phase);
        // Pausing is repeatable: a second pause of the same idle goal succeeds and sends no engine
        // command.
        if (c.with_goal && c.turn == Turn::None) {
            ASSERT_TRUE(glc::pause_goal(runtime)) << "a paused goal pauses again";
            EXPECT_TRUE(runtime.script->commands().empty()) << "and nothing reaches the agent";
        }
    }
}

TEST(GoalCommands, ARoundCapAppliesOnlyToTheSameActiveGoalOfThisGeneration) {
    struct Case {
        const char* name;
        bool active;
        command::SetGoalRoundCap cap;
        // The two levels mean different things. An empty outer value expects no record; a set
        // outer value with an empty inner one expects a record whose cap has been removed.
        std::optional<std::optional<std::uint32_t>> published;  // none: nothing published
    };
    // A cap reads as generation, goal id, rounds. The standing goal is 4 in generation 0, so {0,
    // 3, 120} names another goal and {1, 4, 120} another generation, and both are ignored without
    // a record. {0, 4, 0} matches, and its zero rounds mean no cap.
    const Case cases[] = {
        {"the same goal", true, {0, 4, 120}, std::optional<std::uint32_t>(120)},
        {"rounds 0 removes the cap", true, {0, 4, 0}, std::optional<std::uint32_t>()},
        {"another goal", true, {0, 3, 120}, std::nullopt},
        {"a paused goal", false, {0, 4, 120}, std::nullopt},
        {"a stale generation", true, {1, 4, 120}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedRuntimeOptions options;
        options.prepare = [&](RuntimeState& state) {
            // The goal starts with a cap of 300, so both 120 and the removal are visible changes.
            state.goal = goal::new_state(4, "ship it", 300, 0, Clock::MonoTime{});
            state.goal->active = c.active;
        };
        glc::ScriptedRuntime runtime(std::move(options));
        // This command carries no reply to wait for. Settling the phase before reading the queue
        // gives the runtime time to handle it; otherwise the cases that expect nothing could pass
        // too early.
        runtime.send_unanswered(c.cap);
        (void)turn_checks::settled_phase(runtime);
        const auto goals = glc::goal_records(runtime.queued_events());
        if (!c.published) {
            EXPECT_TRUE(goals.empty());
            continue;
        }
        ASSERT_EQ(goals.size(), 1U);
        EXPECT_EQ(goals[0].max_rounds, *c.published);
    }
}

// A stored session the runtime is bound to, so that starting a goal writes its checkpoint.
struct GoalStartSession {
    GoalStartSession() {
        dir = root / "sessions";
        std::filesystem::create_directories(dir);
        // The lease has to be held first, because creating the event session below takes it as an
        // argument.
        auto held = capabilities::session::acquire_lease(dir, id);
        // EXPECT is used because GoogleTest's ASSERT macros cannot be used in a constructor.
        EXPECT_TRUE(held);
        lease = *held;
        auto meta = parts::new_session_record(id, "/work/goal-start", 1000);
        meta.owner = capabilities::session::StorageOwner::Native;
        EXPECT_TRUE(capabilities::session::create_event_session(dir, *lease, parts::new_session_stamp(id), meta));
    }
    // Shares the lease with the runtime state rather than handing it over. The working directory
    // is the same in the stored record, the session store and the settings.
    void bind(RuntimeState& state) const {
        auto store = std::make_shared<parts::SessionStore>();
        store->dir = dir;
        store->working_dir = "/work/goal-start";
        state.parts->session.session_store = store;
        state.parts->session.session_id = id;
        state.parts->session.event_session = lease;
        state.config.settings.working_dir = "/work/goal-start";
    }
    // Path of the goal's checkpoint, next to the session's other data. The failing-write test
    // blocks exactly this path.
    std::filesystem::path controller() const { return dir / (id + ".controller"); }

    std::string id = "54545454-4747-4474-8474-474747474747";
    testing_support::TempDir root;
    std::filesystem::path dir;
    // Declared after root, so this reference to the lease is dropped before the temporary
    // directory goes away.
    std::shared_ptr<capabilities::session::SessionLease> lease;
};

// The goal is announced before its checkpoint is written, so a failed write yields two records,
// Pursuing and then Failed. The caller gets an error, and neither an active goal nor a first
// prompt remains.
TEST(GoalCommands, AGoalWhoseCheckpointCannotBeWrittenIsNotInstalled) {
    // Declared before the runtime so that it outlives it: the runtime's state points into this
    // directory and shares the lease.
    GoalStartSession session;
    ScriptedRuntimeOptions options;
    options.prepare = [&](RuntimeState& state) { session.bind(state); };
    glc::ScriptedRuntime runtime(std::move(options));
    ASSERT_FALSE(active_goal_of(runtime));  // the binding is settled before the write is made to fail
    // A directory sitting at the checkpoint's path prevents a file from being written there.
    std::filesystem::create_directory(session.controller());

    const RuntimeAnswer<void> started = glc::start_goal(runtime, "ship it");
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().kind(), RuntimeError::Kind::GoalUnavailable);
    EXPECT_FALSE(started.error().text().empty());
    const auto goals = glc::goal_records(runtime.queued_events());
    ASSERT_EQ(goals.size(), 2U);
    EXPECT_EQ(goals[0].phase, GoalPhase::Pursuing);
    EXPECT_EQ(goals[1].terminal, GoalOutcome::Failed);
    // The reason is a fixed prefix, saying that the goal checkpoint write failed, followed by the
    // same error text the caller received, so both report one cause.
    EXPECT_EQ(goals[1].last_reason, "目标检查点写入失败：" + started.error().text());
    EXPECT_FALSE(active_goal_of(runtime));
    EXPECT_TRUE(runtime.script->commands().empty()) << "no first round for a goal that is not installed";

    const RuntimeAnswer<void> again = glc::start_goal(runtime, "ship it");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), started.error()) << "the binding stays blocked";
}

// A goal is standing, so the refusal cannot be put down to there being nothing to recheck.
TEST(GoalCommands, ARecheckIsRefusedUntilGoalsAreEvaluated) {
    ScriptedRuntimeOptions options;
    options.prepare = [](RuntimeState& state) { state.goal = standing_goal(); };
    glc::ScriptedRuntime runtime(std::move(options));
    const RuntimeAnswer<void> rechecked = glc::answer_of(runtime.ask<void>(
        [](Reply<void> reply) { return command::RecheckGoal{0, 0, nullptr, std::move(reply)}; }));
    ASSERT_FALSE(rechecked);
    EXPECT_EQ(rechecked.error(), RuntimeError::command_refused(
                                     "goal recheck needs goal evaluation, which this runtime does not run yet"));
    EXPECT_TRUE(runtime.script->commands().empty());
}

}  // namespace
}  // namespace quorvel::coding::runtime
