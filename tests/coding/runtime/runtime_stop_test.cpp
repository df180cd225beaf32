// The stop button through the runtime handle: idle, during a turn, with the engine gone, with a
// loop and a held turn; and the commands that refuse or go on while a cancellation is pending.
#include <gtest/gtest.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "coding/runtime/json_answer.hpp"
#include "coding/runtime/lifecycle.hpp"
#include "coding/runtime/person_requests.hpp"
#include "coding/runtime/runtime_task.hpp"
#include "coding/team/team_manager.hpp"
#include "support/scripted_runtime.hpp"
#include "turn_checks.hpp"

namespace quorvel::coding::runtime {
namespace {

using quorvel::testing::ScriptedRuntime;
using quorvel::testing::ScriptedRuntimeOptions;
namespace fe = harness::frontend;

// The outer result says whether a reply came at all, the inner one what the runtime answered. Both
// are folded into one value, so a missing reply reads as `cancelled` and can't be told apart from
// a runtime that answers so.
RuntimeAnswer<void> press_stop(ScriptedRuntime& runtime, std::uint64_t generation = 0) {
    auto answer = runtime.ask<void>([&](auto reply) { return command::Stop{generation, std::move(reply)}; });
    if (!answer) return RuntimeError::cancelled();
    return std::move(*answer);
}

// Folds a missing reply into `cancelled` in the same way as press_stop. Everything but the text is
// left empty and the generation is fixed at 0, so a refusal comes from the runtime's state, not
// from the input.
RuntimeAnswer<DeliverReceipt> deliver_text(ScriptedRuntime& runtime, std::string text) {
    auto answer = runtime.ask<DeliverReceipt>([&](auto reply) {
        return command::Deliver{0, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                std::move(text), {}, std::move(reply)};
    });
    if (!answer) return RuntimeError::cancelled();
    return std::move(*answer);
}

// A turn that asks the person a question and then waits; its end is the test's to push.
void script_question_turn(ScriptedRuntime& runtime) {
    // Commands other than the prompt are ignored, so a cancel or a withdrawn question brings
    // nothing back from the script and the turn stays open. Id 41 is what the withdrawal must
    // carry.
    runtime.script->react = [](const EngineCommand& command, quorvel::testing::EngineScript& script) {
        if (!std::holds_alternative<fe::Prompt>(command)) return;
        script.push(fe::TurnStarted{1});
        nlohmann::ordered_json payload{{"question", "Which database?"}, {"header", "Q"}, {"mode", "text"}};
        script.push(fe::Request{std::string(kQuestionKind), config::OrderedJsonValue(std::move(payload)), 41});
    };
}

TEST(RuntimeStop, IdleStopAnswersAtOnceAndOnlyRecordsTheStop) {
    std::shared_ptr<Guarded<std::optional<Clock::MonoTime>>> last_stop;
    ScriptedRuntimeOptions options;
    // The state is handed to the runtime, so the test keeps its own reference to the shared stop
    // time and reads it from outside.
    options.prepare = [&](RuntimeState& state) { last_stop = state.last_stop; };
    ScriptedRuntime runtime(std::move(options));
    // Moves the clock off its starting value, so a time taken at start-up can't pass for the time
    // of the stop.
    runtime.clock.advance(std::chrono::seconds(7));
    const RuntimeAnswer<void> stopped = press_stop(runtime);
    ASSERT_TRUE(stopped) << stopped.error().display();
    EXPECT_TRUE(runtime.script->commands().empty());
    EXPECT_EQ(runtime.phase(), RuntimePhase::Idle);
    // An empty optional compares unequal to a time, so this also fails when no stop was recorded.
    EXPECT_EQ(*last_stop->lock(), runtime.clock.mono_now());
    EXPECT_TRUE(runtime.queued_events().empty());
    // Nothing is pending: the next input starts a turn.
    EXPECT_TRUE(deliver_text(runtime, "hello"));
}

TEST(RuntimeStop, RefusedForAStaleGenerationOrAnAgentThatIsNotReady) {
    {
        ScriptedRuntime runtime;
        // A fresh runtime has generation 0, so 3 is stale. Stop reports that as unavailable, while
        // CurrentConfig with a stale generation answers busy.
        const RuntimeAnswer<void> stale = press_stop(runtime, 3);
        ASSERT_FALSE(stale);
        EXPECT_EQ(stale.error(), RuntimeError::unavailable());
    }
    {
        ScriptedRuntimeOptions options;
        options.start_phase = RuntimePhase::ProviderUnavailable;
        options.reason = ProviderUnavailableReason::NotConfigured;
        ScriptedRuntime runtime(std::move(options));
        const RuntimeAnswer<void> not_ready = press_stop(runtime);
        ASSERT_FALSE(not_ready);
        EXPECT_EQ(not_ready.error(), RuntimeError::unavailable());
    }
}

TEST(RuntimeStop, DuringATurnWithdrawsTheQuestionCancelsAndRefusesInputUntilTheTurnEnds) {
    ScriptedRuntime runtime;
    script_question_turn(runtime);
    ASSERT_TRUE(deliver_text(runtime, "set up storage"));
    (void)runtime.events_through(8);  // the question is shown

    const RuntimeAnswer<void> stopped = press_stop(runtime);
    ASSERT_TRUE(stopped) << stopped.error().display();
    EXPECT_EQ(runtime.phase(), RuntimePhase::Running);
    // In order: the prompt (0), the answer that withdraws the question (4), the interrupt (7) and
    // the request for a transcript snapshot (5). The script hasn't ended the turn yet, so the stop
    // is answered while the phase is still Running.
    EXPECT_EQ(runtime.script->command_numbers(), (std::vector<std::size_t>{0, 4, 7, 5}));
    const auto answer = std::get<fe::Answer>(runtime.script->commands()[1]);
    EXPECT_EQ(answer.question_id, 41U);
    EXPECT_TRUE(answer.value->is_null()) << "withdrawn with an empty answer";

    // Busy, not unavailable: the agent is alive and takes input again once the cancelled turn has
    // ended.
    const RuntimeAnswer<DeliverReceipt> refused = deliver_text(runtime, "one more thing");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), RuntimeError::busy());

    // The test plays the engine's part here: first the cancelled end of turn 1, then the snapshot,
    // with one message, that the runtime had asked for.
    runtime.script->push(fe::TurnFinished{kernel::StopReason::Cancelled, 1, std::nullopt});
    fe::TranscriptSnapshot snapshot;
    snapshot.transcript.messages.resize(1);
    runtime.script->push(std::move(snapshot));
    const live::TurnEnded ended = turn_checks::last_turn_end(runtime.events_through(10));
    EXPECT_EQ(ended.turn, 1U);
    EXPECT_EQ(ended.code, static_cast<std::uint8_t>(kernel::StopReason::Cancelled));
    EXPECT_EQ(turn_checks::settled_phase(runtime), RuntimePhase::Idle);
    const RuntimeAnswer<DeliverReceipt> next = deliver_text(runtime, "one more thing");
    ASSERT_TRUE(next) << next.error().display();
    // The refused input used up no turn number: turn 1 was cancelled, and the next accepted one is
    // 2.
    EXPECT_EQ(next->turn, 2U);
}

TEST(RuntimeStop, WithTheEngineGoneMidTurnFailsDeliveryAndStopsTheRuntime) {
    ScriptedRuntime runtime;
    script_question_turn(runtime);
    ASSERT_TRUE(deliver_text(runtime, "set up storage"));
    (void)runtime.events_through(8);
    // Set after the delivery, since the prompt itself has to reach the engine for a turn to be
    // open. From here on the stop can't hand over its withdrawal or its interrupt.
    runtime.script->refuse_commands();

    const RuntimeAnswer<void> stopped = press_stop(runtime);
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error(), RuntimeError::delivery_failed());
    EXPECT_EQ(runtime.phase(), RuntimePhase::Stopped);
    // Commands the engine refused aren't recorded, so just the first prompt is left.
    EXPECT_EQ(runtime.script->command_numbers(), (std::vector<std::size_t>{0}));
    const RuntimeAnswer<DeliverReceipt> after = deliver_text(runtime, "hello?");
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error(), RuntimeError::unavailable()) << "the agent is no longer ready";
}

TEST(RuntimeStop, ALoopEndsBeforeTheHeldTurnIsReleasedWithCode8) {
    // Shared with the state so the test can see the flag fall after the state has gone to the
    // runtime.
    std::shared_ptr<std::atomic<bool>> loop_active = std::make_shared<std::atomic<bool>>(true);
    ScriptedRuntimeOptions options;
    options.prepare = [&](RuntimeState& state) {
        state.loop.emplace();
        state.loop->prompt = "tidy the tests";
        state.loop->active = true;
        state.loop_active = loop_active;
        // Turn 4 is held with 3 requests counted. Neither number is a default, so the released
        // event shows that it took both from this state.
        state.active_turn = 4;
        state.held_turn = HeldTurn{nullptr, 0, TurnTotals{}};
        state.held_turn->totals.requests = 3;
    };
    ScriptedRuntime runtime(std::move(options));
    const RuntimeAnswer<void> stopped = press_stop(runtime);
    ASSERT_TRUE(stopped) << stopped.error().display();
    const auto events = runtime.queued_events();
    ASSERT_EQ(events.size(), 2U);
    const auto& loop = std::get<live::LoopProgress>(events[0]);
    EXPECT_EQ(loop.lines, std::vector<std::string>{"cancelled by user"});
    EXPECT_EQ(loop.prompt, "tidy the tests");
    EXPECT_EQ(loop.active, 0);
    const auto& released = std::get<live::TurnEnded>(events[1]);
    EXPECT_EQ(released.turn, 4U);
    EXPECT_EQ(released.code, 8);
    EXPECT_EQ(released.totals.requests, 3U);
    EXPECT_FALSE(loop_active->load());
    EXPECT_EQ(runtime.phase(), RuntimePhase::Idle);
    EXPECT_TRUE(runtime.script->commands().empty()) << "a held turn needs no cancel";
}

// Gives nullopt both when no reply came and when the command was refused. The text is a small
// command of its own: `set run the linters` stores the prompt `run the linters`, and `show` is
// used to read what is stored.
std::optional<nlohmann::ordered_json> follow_up_state(ScriptedRuntime& runtime, std::string text) {
    auto answer = runtime.ask<Shared<JsonAnswer>>([&](Reply<Shared<JsonAnswer>> reply) {
        return command::FollowUp{0, std::nullopt, std::move(text), std::move(reply)};
    });
    if (!answer || !*answer) return std::nullopt;
    return (**answer)->value.get();
}

TEST(RuntimeStop, DropsTheFollowUpAndAnswersOnlyOnceTheTeamMembersHaveStopped) {
    auto manager = std::make_shared<team::TeamManager>(std::chrono::seconds(30), 8);
    manager->add(team::TeamMember("reviewer"));
    ScriptedRuntimeOptions options;
    options.prepare = [manager](RuntimeState& state) { state.team_manager = manager; };
    ScriptedRuntime runtime(std::move(options));
    auto pending = follow_up_state(runtime, "set run the linters");
    ASSERT_TRUE(pending);
    ASSERT_EQ((*pending)["prompt"], "run the linters");

    // Sent without waiting, because the reply is held back until the member ends, and this test is
    // what ends it further down. Waiting here with `ask` would block before that point.
    auto stop = runtime.send<void>([](Reply<void> reply) { return command::Stop{0, std::move(reply)}; });
    const auto give_up = std::chrono::steady_clock::now() + quorvel::testing::kRuntimeTestPatience;
    // The stop is handled on the runtime's own task, so its effect on the member has to be polled
    // for. The deadline turns a stop that doesn't reach the member into a failed assertion instead
    // of a hang.
    while (manager->members().front().state != team::kMemberCancelling && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(manager->members().front().state, team::kMemberCancelling);
    // A timed wait leaves the receiver usable, so the same reply can be collected after the member
    // has finished.
    auto early = runtime.runtime.block_on(stop.recv_for(std::chrono::milliseconds(50)));
    EXPECT_FALSE(early) << "no answer while a member is still stopping";

    manager->finish("reviewer", team::kMemberFinished, "cancelled", "stopped by its lead");
    auto stopped = runtime.wait(stop);
    ASSERT_TRUE(stopped);
    EXPECT_TRUE(*stopped) << stopped->error().display();
    EXPECT_EQ(manager->members().front().status, "cancelled") << "it ended on its own, within the grace";
    auto after = follow_up_state(runtime, "show");
    ASSERT_TRUE(after);
    EXPECT_TRUE((*after)["prompt"].is_null()) << "a stop drops the pending follow-up";
}

// Ending the runtime takes its team members down first, then the lead's agent, and drops the
// next-prompt suggestion at once.
TEST(RuntimeStop, ReleaseStopsTheTeamMembersBeforeTheAgent) {
    auto manager = std::make_shared<team::TeamManager>(std::chrono::seconds(30), 8);
    manager->add(team::TeamMember("reviewer"));
    // Copies of the token share one cancelled state, so cancelling the runtime's copy is visible
    // through this one.
    const async::CancelToken suggestion;
    ScriptedRuntimeOptions options;
    options.prepare = [manager, suggestion](RuntimeState& state) {
        state.team_manager = manager;
        state.suggestion_task = suggestion;
    };
    ScriptedRuntime runtime(std::move(options));
    runtime.send_unanswered(command::Release{0});
    const auto give_up = std::chrono::steady_clock::now() + quorvel::testing::kRuntimeTestPatience;
    while (manager->members().front().state != team::kMemberCancelling && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(manager->members().front().state, team::kMemberCancelling);
    EXPECT_TRUE(runtime.script->commands().empty()) << "the agent is left alone until its members have stopped";
    EXPECT_TRUE(suggestion.is_cancelled());

    manager->finish("reviewer", team::kMemberFinished, "cancelled", "stopped by its lead");
    ASSERT_NE(runtime.wait_ended().state, kLifecycleRunning);
    // No turn was running, so closing the engine is the one command sent; there is nothing to
    // interrupt.
    EXPECT_EQ(runtime.script->command_numbers(), std::vector<std::size_t>{EngineCommand(fe::Close{}).index()});
    EXPECT_EQ(manager->members().front().status, "cancelled");
}

}  // namespace
}  // namespace quorvel::coding::runtime
