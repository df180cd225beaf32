// Starting and clearing a loop through the runtime handle: the refusals before a start, the first
// round as ordinary input, a new loop replacing the old one, and the turn a clear settles.
#include "coding/runtime/loop_commands.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>

#include "coding/runtime/runtime_state.hpp"
#include "coding/runtime/status_queries.hpp"
#include "goal_loop_checks.hpp"
#include "turn_checks.hpp"

namespace quorvel::coding::runtime {
namespace {

using quorvel::testing::ScriptedRuntimeOptions;
namespace glc = goal_loop_checks;

TEST(GoalCommands, LoopStartRefusals) {
    // The arrange function changes the options before the runtime is built from them. State that
    // has no option of its own is set through `prepare`, which gets the RuntimeState.
    struct Case {
        const char* name;
        std::function<void(ScriptedRuntimeOptions&)> arrange;
        // The scripted runtime is at generation 0 in these cases, so 3 is a command meant for
        // another generation.
        std::uint64_t generation;
        RuntimeError expected;
    };
    const Case cases[] = {
        {"a pending follow-up",
         [](ScriptedRuntimeOptions& o) {
             // The only case with a message of its own: the user can act on it by clearing the
             // follow-up, and the expected error must match that text.
             o.prepare = [](RuntimeState& s) { s.follow_up = PendingFollowUp{std::nullopt, "lint", {}, {}, 0}; };
         },
         0, RuntimeError::command_refused("clear the pending follow-up before starting goal/loop")},
        {"a stale generation", [](ScriptedRuntimeOptions&) {}, 3, RuntimeError::busy()},
        {"a quiesced runtime",
         [](ScriptedRuntimeOptions& o) { o.prepare = [](RuntimeState& s) { s.quiesced = true; }; }, 0,
         RuntimeError::busy()},
        {"no runtime parts", [](ScriptedRuntimeOptions& o) { o.prepare = [](RuntimeState& s) { s.parts.reset(); }; },
         0, RuntimeError::unavailable()},
        {"no provider",
         [](ScriptedRuntimeOptions& o) {
             o.start_phase = RuntimePhase::ProviderUnavailable;
             o.reason = ProviderUnavailableReason::AuthenticationRequired;
         },
         0, RuntimeError::provider_unavailable(ProviderUnavailableReason::AuthenticationRequired)},
        {"a running turn no loop holds",
         [](ScriptedRuntimeOptions& o) {
             o.prepare = [](RuntimeState& s) {
                 // A turn is active and in flight but the state has no loop, so there is nothing a
                 // new loop could replace and the start is answered with busy.
                 s.active_turn = 2;
                 s.turn_in_flight = true;
             };
         },
         0, RuntimeError::busy()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedRuntimeOptions options;
        c.arrange(options);
        glc::ScriptedRuntime runtime(std::move(options));
        // Each case has a runtime of its own, so state set up for one refusal cannot cause the
        // next.
        const RuntimeAnswer<void> started = glc::start_loop(runtime, "watch CI", std::nullopt, c.generation);
        ASSERT_FALSE(started);
        EXPECT_EQ(started.error(), c.expected) << started.error().display();
        // A refusal must leave no trace: no loop record for the front ends and no command to the
        // engine. A start that published first and checked later would fail here.
        EXPECT_TRUE(glc::loop_records(runtime.queued_events()).empty());
        EXPECT_TRUE(runtime.script->commands().empty());
    }
}

TEST(GoalCommands, ALoopsFirstRoundIsOrdinaryInput) {
    // The test and the runtime state share the flag, so the test can read what the runtime set.
    auto loop_active = std::make_shared<std::atomic<bool>>(false);
    ScriptedRuntimeOptions options;
    options.prepare = [&](RuntimeState& state) {
        state.loop_active = loop_active;
        state.config.settings.loop_max_rounds = 7;
    };
    glc::ScriptedRuntime runtime(std::move(options));
    // The clock moves before the start. If elapsed time were counted from the runtime's creation,
    // the record below would say 30 and not 0.
    runtime.clock.advance(std::chrono::seconds(30));
    const RuntimeAnswer<void> started = glc::start_loop(runtime, "run the tests", 120);
    ASSERT_TRUE(started) << started.error().display();
    // The answer to the start does not show that the engine already has the prompt, so the test
    // waits for the command before it looks at the text.
    ASSERT_TRUE(runtime.wait_for_engine_commands(1));
    EXPECT_EQ(glc::first_prompt_text(*runtime.script), "run the tests");
    EXPECT_TRUE(loop_active->load());
    EXPECT_EQ(turn_checks::settled_phase(runtime), RuntimePhase::Running);

    const auto loops = glc::loop_records(runtime.queued_events());
    ASSERT_EQ(loops.size(), 1U);
    EXPECT_EQ(loops[0].prompt, "run the tests");
    EXPECT_EQ(loops[0].active, 1);
    // The prompt that starts the loop is not counted as a round. The count goes up with the
    // wake-ups that follow.
    EXPECT_EQ(loops[0].rounds, 0U);
    EXPECT_EQ(loops[0].elapsed_secs, 0U) << "elapsed counts from the start command, not the runtime's start";

    runtime.clock.advance(std::chrono::seconds(45));
    auto status = runtime.ask<Shared<GoalAndLoopStatusAnswer>>(
        [](auto reply) { return command::GoalAndLoopStatus{0, std::move(reply)}; });
    // Three levels are checked before the value is used: that a reply came, that it is no error,
    // and that the shared answer is not null.
    ASSERT_TRUE(status && *status && **status);
    ASSERT_TRUE((**status)->loop);
    // 45 seconds since the start command. Counted from the runtime's creation it would be 75, the
    // 30 from before included.
    EXPECT_EQ((**status)->loop->elapsed_secs, 45U);
}

TEST(GoalCommands, ANewLoopEndsTheOldOneAndReleasesItsHeldTurnFirst) {
    async::CancelToken old_token;
    ScriptedRuntimeOptions options;
    options.prepare = [&](RuntimeState& state) {
        state.loop.emplace();
        state.loop->id = 1;
        state.loop->prompt = "old prompt";
        state.loop->active = true;
        // This copy of the token shares its state with the loop's own, so the test can see the
        // cancellation after the old loop has been replaced.
        old_token = state.loop->token;
        state.goal_loop_ids = 1;
        // Turn 4 with two requests in its totals is held for the old loop. Both numbers have to
        // come back in the turn end, which shows that the held turn itself was released and not an
        // empty one.
        state.active_turn = 4;
        state.held_turn = HeldTurn{nullptr, 0, TurnTotals{}};
        state.held_turn->totals.requests = 2;
        // A wake-up is already waiting, so the old loop could still act if replacing it left its
        // request or its timer alive.
        state.loop_wakeup = WakeupRequest{"again", "later", 60};
    };
    glc::ScriptedRuntime runtime(std::move(options));
    const RuntimeAnswer<void> started = glc::start_loop(runtime, "new prompt");
    ASSERT_TRUE(started) << started.error().display();
    ASSERT_TRUE(runtime.wait_for_engine_commands(1));
    EXPECT_EQ(glc::first_prompt_text(*runtime.script), "new prompt");
    EXPECT_TRUE(old_token.is_cancelled()) << "the old loop's timer must not fire into the new one";

    const auto events = runtime.queued_events();
    std::vector<std::size_t> kinds;
    for (const LiveEvent& event : events) {
        // Other events may stand between these two kinds; they are left out so that only the order
        // of loop records and turn ends is compared.
        if (std::holds_alternative<live::LoopProgress>(event) || std::holds_alternative<live::TurnEnded>(event))
            kinds.push_back(event.index());
    }
    // The numbers are taken from default-built events, so a reordered variant does not break the
    // comparison.
    const std::size_t loop_tag = LiveEvent(live::LoopProgress{}).index();
    const std::size_t ended_tag = LiveEvent(live::TurnEnded{}).index();
    // The order matters to a reader of the events: the old loop is closed, then its turn, and only
    // then does the new loop appear. Otherwise turn 4 would seem to end inside the new loop.
    EXPECT_EQ(kinds, (std::vector<std::size_t>{loop_tag, ended_tag, loop_tag}));
    const auto loops = glc::loop_records(events);
    ASSERT_EQ(loops.size(), 2U);
    EXPECT_EQ(loops[0].prompt, "old prompt");
    EXPECT_EQ(loops[0].lines, std::vector<std::string>{"superseded by /loop"});
    EXPECT_EQ(loops[0].active, 0);
    EXPECT_EQ(loops[1].prompt, "new prompt");
    for (const LiveEvent& event : events) {
        if (const auto* ended = std::get_if<live::TurnEnded>(&event)) {
            EXPECT_EQ(ended->turn, 4U);
            // Code 8 is the one a held turn is released with, here as well as when a loop is
            // cleared.
            EXPECT_EQ(ended->code, 8);
            EXPECT_EQ(ended->totals.requests, 2U);
        }
    }
}

TEST(GoalCommands, ClearingTheLoopSettlesTheTurn) {
    enum class Turn { None, HeldUntouched, HeldWithInput, Running, RunningEngineGone };
    // `released` is the code of the published turn end, or none where no turn may end. `phase` is
    // what the runtime reports once the clear has been answered.
    struct Case {
        const char* name;
        Turn turn;
        std::optional<RuntimeError> answer;  // none: success
        std::vector<std::size_t> engine;     // engine command kinds sent
        std::optional<std::uint8_t> released;
        RuntimePhase phase;
    };
    const Case cases[] = {
        {"no turn", Turn::None, std::nullopt, {}, std::nullopt, RuntimePhase::Idle},
        {"a held turn", Turn::HeldUntouched, std::nullopt, {}, 8, RuntimePhase::Idle},
        {"a held turn with input since", Turn::HeldWithInput, std::nullopt, {}, std::nullopt, RuntimePhase::Running},
        {"a running turn", Turn::Running, std::nullopt, {7, 5}, std::nullopt, RuntimePhase::Running},
        {"a running turn, engine gone", Turn::RunningEngineGone, RuntimeError::delivery_failed(), {}, std::nullopt,
         RuntimePhase::Stopped},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts as true, because the clear has to lower it in every case, even in the one where
        // the engine can no longer be reached.
        auto loop_active = std::make_shared<std::atomic<bool>>(true);
        ScriptedRuntimeOptions options;
        options.engine_refuses = c.turn == Turn::RunningEngineGone;
        // The lambda captures this plain copy by value, so it does not depend on the loop's case
        // reference.
        const Turn turn = c.turn;
        options.prepare = [&, turn](RuntimeState& state) {
            state.loop.emplace();
            state.loop->prompt = "poll";
            state.loop->active = true;
            state.loop_active = loop_active;
            // Set in every case, since a clear also empties the follow-up. The start at the end of
            // the case without a turn relies on that.
            state.follow_up = PendingFollowUp{std::nullopt, "lint", {}, {}, 0};
            if (turn == Turn::None) return;
            state.active_turn = 9;
            if (turn == Turn::HeldUntouched || turn == Turn::HeldWithInput) state.held_turn.emplace();
            // In flight is true for a running turn and also for a held turn that got input since.
            // That second case keeps its held turn as well, and the clear must not end it.
            state.turn_in_flight = turn != Turn::HeldUntouched;
            if (turn != Turn::HeldUntouched) publish_phase(state, RuntimePhase::Running);
        };
        glc::ScriptedRuntime runtime(std::move(options));
        const RuntimeAnswer<void> cleared = glc::clear_loop(runtime);
        if (c.answer) {
            ASSERT_FALSE(cleared);
            EXPECT_EQ(cleared.error(), *c.answer);
        } else {
            EXPECT_TRUE(cleared) << cleared.error().display();
        }
        // Only a running turn needs the engine, with kind 7 before kind 5. A refusing engine
        // leaves the list empty and turns the answer into a delivery failure.
        EXPECT_EQ(runtime.script->command_numbers(), c.engine);
        EXPECT_FALSE(loop_active->load());
        const auto events = runtime.queued_events();
        const auto loops = glc::loop_records(events);
        // There is exactly one closing record in each case, also when the delivery failed: the
        // loop is gone whatever happens to the turn.
        ASSERT_EQ(loops.size(), 1U);
        EXPECT_EQ(loops[0].lines, std::vector<std::string>{"cleared by user"});
        // Stays empty when no turn end was published, so the comparison also catches an end that
        // should not have come.
        std::optional<std::uint8_t> released;
        for (const LiveEvent& event : events) {
            if (const auto* ended = std::get_if<live::TurnEnded>(&event)) released = ended->code;
        }
        EXPECT_EQ(released, c.released);
        EXPECT_EQ(runtime.phase(), c.phase);
        if (c.turn == Turn::None) {
            // With the follow-up still there, this start would be refused with the message tested
            // in LoopStartRefusals.
            EXPECT_TRUE(glc::start_loop(runtime, "again")) << "the clear emptied the follow-up slot";
        }
    }
}

TEST(GoalCommands, AStaleLoopClearChangesNothing) {
    ScriptedRuntimeOptions options;
    options.prepare = [](RuntimeState& state) {
        state.loop.emplace().active = true;
        state.follow_up = PendingFollowUp{std::nullopt, "lint", {}, {}, 0};
    };
    glc::ScriptedRuntime runtime(std::move(options));
    // Generation 5 does not match the runtime's 0. A stale clear is answered with unavailable,
    // while a stale start gets busy.
    const RuntimeAnswer<void> cleared = glc::clear_loop(runtime, 5);
    ASSERT_FALSE(cleared);
    EXPECT_EQ(cleared.error(), RuntimeError::unavailable());
    EXPECT_TRUE(glc::loop_records(runtime.queued_events()).empty());
    // The start is used as a probe: a refused command, and not busy, is the answer given for a
    // pending follow-up, so it shows that the stale clear left the slot alone.
    const RuntimeAnswer<void> started = glc::start_loop(runtime, "again");
    ASSERT_FALSE(started) << "the follow-up is still pending";
    EXPECT_EQ(started.error().kind(), RuntimeError::Kind::CommandRefused);
}

}  // namespace
}  // namespace quorvel::coding::runtime
