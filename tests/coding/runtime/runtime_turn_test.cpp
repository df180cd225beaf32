// Whole turns through the runtime task against a scripted engine, and the order in which the task
// takes what is ready together and how it ends.
#include <gtest/gtest.h>

#include "coding/runtime/runtime_task.hpp"
#include "support/scripted_runtime.hpp"
#include "turn_checks.hpp"

namespace quorvel::coding::runtime {
namespace {

using quorvel::testing::ScriptedRuntime;
using quorvel::testing::ScriptedRuntimeOptions;
namespace fe = harness::frontend;
using turn_checks::forwarded_kinds;
using turn_checks::last_turn_end;
using turn_checks::settled_phase;


// Live events up to and including the forwarded engine event of `kind`.
std::vector<LiveEvent> events_through_forwarded(ScriptedRuntime& runtime, std::size_t kind) {
    // Reads live events until the forwarded engine event at variant index `kind` has been seen, or
    // the stream ends. Events that wrap no engine event are kept in the result but cannot stop the
    // loop. What is returned here is consumed, so a later read starts after it.
    std::vector<LiveEvent> seen;
    while (auto event = runtime.next_event()) {
        const KernelEvent* forwarded = transcript_kernel_event(*event);
        // Worked out before the push, because `forwarded` came from the event that is about to be
        // moved away.
        const bool last = forwarded && forwarded->index() == kind;
        seen.push_back(std::move(*event));
        if (last) break;
    }
    return seen;
}

// Folds the two ways of failing into one: a request that got no answer at all becomes a cancelled
// error, next to the errors the runtime itself replies with. Callers then have a single result to
// check.
RuntimeAnswer<DeliverReceipt> deliver_plain_text(ScriptedRuntime& runtime, std::string text) {
    auto answer = runtime.ask<DeliverReceipt>([&](auto reply) {
        return command::Deliver{0, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                std::move(text), {}, std::move(reply)};
    });
    if (!answer) return RuntimeError::cancelled();
    return std::move(*answer);
}

// An engine that starts a turn with one tool call and a model request for every message, and
// answers every snapshot command with a two-message conversation; the turn's end is the test's.
void script_one_tool_turn(ScriptedRuntime& runtime) {
    // Only this exact prompt text starts a turn, so a test can send other text into a running turn
    // without the engine reacting. The four events pushed are the ones the tests later find
    // forwarded as kinds 0, 14, 16 and 19, and the usage figures come back in the turn's totals.
    runtime.script->react = [](const EngineCommand& command, quorvel::testing::EngineScript& script) {
        if (std::holds_alternative<fe::Prompt>(command) && std::get<fe::Prompt>(command).text == "read main.cpp") {
            script.push(fe::TurnStarted{1});
            script.push(fe::ToolStarted{"c1", "read_file", R"({"path":"main.cpp"})"});
            script.push(fe::ToolCallFinished{"c1", "int main() {}", {}, false});
            script.push(fe::Usage{1, 1, 1200, 80, 900, 200000, 2000, 0.01f});
        } else if (std::holds_alternative<fe::Transcript>(command)) {
            fe::TranscriptSnapshot snapshot;
            snapshot.transcript.messages.resize(2);
            snapshot.transcript.messages[0].text = "read main.cpp";
            snapshot.transcript.messages[1].text = "It is empty.";
            script.push(std::move(snapshot));
        }
    };
}

// With the start deferred, both the text and the release are queued before the task first looks,
// which makes them truly ready together.
TEST(RuntimeTurnTest, ACommandIsTakenBeforeAnEngineEventReadyAtTheSameTime) {
    ScriptedRuntimeOptions options;
    options.deferred_start = true;
    ScriptedRuntime runtime(std::move(options));
    // Pushed before the release on purpose: if arrival order decided, the text would be forwarded.
    runtime.script->push(fe::TextDelta{"streamed before the release was seen"});
    runtime.send_unanswered(command::Release{0});
    runtime.start();
    EXPECT_EQ(runtime.wait_ended().state, 0);
    // Taken first, the release stopped the agent; the engine's text was never forwarded.
    EXPECT_EQ(forwarded_kinds(runtime.queued_events()), std::vector<std::size_t>{});
}

// No reaction is scripted, so the engine leaves the snapshot command unanswered and the request is
// still open when the channel closes.
TEST(RuntimeTurnTest, ClosingTheKernelCommandChannelAnswersWaitingSnapshotRequestsUnavailable) {
    ScriptedRuntime runtime;
    auto waiting = runtime.send<SnapshotAnswer>([&](auto reply) { return command::RequestSnapshot{0, std::move(reply)}; });
    // Waits until the snapshot command has reached the engine. Closing earlier would test a
    // request that was not yet waiting on it.
    ASSERT_TRUE(runtime.wait_for_engine_commands(1));
    runtime.front_end->kernel_commands.close();
    auto answer = runtime.wait(waiting);
    ASSERT_TRUE(answer);
    // The outer result is present, since a reply did arrive; the inner one carries the error. A
    // waiting caller is told, not left hanging.
    ASSERT_FALSE(*answer);
    EXPECT_EQ(answer->error().display(), "coding runtime is unavailable");
    // State 1 sets this end apart from a release, which ends with state 0.
    EXPECT_EQ(runtime.wait_ended().state, 1);
}


// Follows one turn from delivery to idle: receipt, forwarded events, totals, then the conversation
// snapshot and the number of the next turn.
TEST(RuntimeTurnTest, AWholeTurnPublishesItsEventsInOrderAndEndsWithItsTotals) {
    ScriptedRuntime runtime;
    script_one_tool_turn(runtime);
    auto receipt = deliver_plain_text(runtime, "read main.cpp");
    ASSERT_TRUE(receipt) << receipt.error().display();
    EXPECT_EQ(*receipt, (DeliverReceipt{DeliverDisposition::NewTurn, 0, 1}));
    EXPECT_EQ(runtime.phase(), RuntimePhase::Running);

    // The usage event is the last one scripted, so reading through it proves the runtime has taken
    // the turn's start before the clock moves. Advancing earlier could leave the 3250 ms out of
    // the turn's active time.
    std::vector<LiveEvent> events = events_through_forwarded(runtime, 19);
    runtime.clock.advance(std::chrono::milliseconds(3250));
    runtime.script->push(fe::TurnFinished{kernel::StopReason::Stopped, 1, std::nullopt});
    // The 10 is a live event tag, that of the turn's end. It is a different numbering from the
    // engine event index 19 used above.
    for (auto& event : runtime.events_through(10)) events.push_back(std::move(event));

    // The engine's finish is not in the list: it reaches the front end as `TurnEnded`, not as a
    // forwarded event.
    EXPECT_EQ(forwarded_kinds(events), (std::vector<std::size_t>{0, 14, 16, 19}));
    const live::TurnEnded ended = last_turn_end(events);
    EXPECT_FALSE(ended.failure);
    EXPECT_EQ(ended.turn, 1U);
    EXPECT_EQ(ended.code, 0);
    EXPECT_EQ(ended.totals.tool_calls, 1U);
    EXPECT_EQ(ended.totals.requests, 1U);
    EXPECT_EQ(ended.totals.input_tokens, 1200U);
    EXPECT_EQ(ended.totals.output_tokens, 80U);
    EXPECT_EQ(ended.totals.cached_tokens, 900U);
    ASSERT_TRUE(ended.totals.latest_usage);
    EXPECT_EQ(ended.totals.latest_usage->used_tokens, 2000U);
    // The 3250 ms the clock was advanced, split into 3 whole seconds and 250,000,000 ns.
    EXPECT_EQ(ended.totals.active, (TurnDuration{3, 250'000'000}));
    EXPECT_EQ(settled_phase(runtime), RuntimePhase::Idle);
    // Number 5 is already there before the test asks for a snapshot: the runtime sends that
    // command by itself once the turn is over.
    EXPECT_EQ(runtime.script->command_numbers(), (std::vector<std::size_t>{0, 5}));

    auto snapshot = runtime.ask<SnapshotAnswer>([&](auto reply) { return command::RequestSnapshot{0, std::move(reply)}; });
    ASSERT_TRUE(snapshot && *snapshot);
    EXPECT_EQ((*snapshot)->revision, 1U);
    ASSERT_EQ((*snapshot)->conversation->size(), 2U);
    EXPECT_EQ((*snapshot)->conversation->back().text, "It is empty.");

    // The next turn counts afresh.
    auto second = deliver_plain_text(runtime, "read main.cpp");
    ASSERT_TRUE(second);
    // The script announces `TurnStarted{1}` for this prompt as well, so the 2 is the runtime's own
    // count.
    EXPECT_EQ(second->turn, 2U);
}

// The second text does not match the scripted prompt, so the engine stays silent until the test
// pushes the steering message that marks it as applied.
TEST(RuntimeTurnTest, InputDeliveredIntoARunningTurnSteersItAndIsReportedWhenApplied) {
    ScriptedRuntime runtime;
    script_one_tool_turn(runtime);
    ASSERT_TRUE(deliver_plain_text(runtime, "read main.cpp"));
    (void)events_through_forwarded(runtime, 19);

    auto steered = deliver_plain_text(runtime, "also check the tests");
    ASSERT_TRUE(steered) << steered.error().display();
    // Same turn number as the first delivery, but with the steered disposition: no new turn was
    // opened.
    EXPECT_EQ(*steered, (DeliverReceipt{DeliverDisposition::Steered, 0, 1}));
    runtime.script->push(fe::SteeringMessage{7, "also check the tests", {}});
    runtime.script->push(fe::TurnFinished{kernel::StopReason::Stopped, 1, std::nullopt});

    const auto events = runtime.events_through(10);
    std::vector<std::uint8_t> tags;
    for (const auto& event : events) tags.push_back(live_event_tag(event));
    // Everything up to the usage event was read earlier, so the list starts with the steer. The
    // applied inputs are reported before the turn's end.
    EXPECT_EQ(tags, (std::vector<std::uint8_t>{0, 4, 10}));
    const auto& applied = std::get<live::SteeredInputsApplied>(events[1]);
    ASSERT_EQ(applied.inputs.size(), 1U);
    EXPECT_EQ(applied.inputs[0].text, "also check the tests");
    EXPECT_EQ(last_turn_end(events).turn, 1U) << "the steer joined the running turn";
}

// Requests made while a turn runs are held back and then share the single snapshot command sent at
// its end.
TEST(RuntimeTurnTest, TwoSnapshotRequestsDuringARunningTurnAreAnsweredByOneEngineCommand) {
    ScriptedRuntime runtime;
    script_one_tool_turn(runtime);
    ASSERT_TRUE(deliver_plain_text(runtime, "read main.cpp"));
    (void)events_through_forwarded(runtime, 19);
    auto first = runtime.send<SnapshotAnswer>([&](auto reply) { return command::RequestSnapshot{0, std::move(reply)}; });
    auto second = runtime.send<SnapshotAnswer>([&](auto reply) { return command::RequestSnapshot{0, std::move(reply)}; });
    // A reply to a later command proves both requests were taken before the turn ends.
    auto config = runtime.ask<std::shared_ptr<RuntimeConfig>>([&](auto reply) { return command::CurrentConfig{0, std::move(reply)}; });
    ASSERT_TRUE(config && *config);
    EXPECT_EQ(runtime.script->command_numbers(), (std::vector<std::size_t>{0})) << "no snapshot command mid-turn";

    runtime.script->push(fe::TurnFinished{kernel::StopReason::Stopped, 1, std::nullopt});
    auto a = runtime.wait(first);
    auto b = runtime.wait(second);
    ASSERT_TRUE(a && *a && b && *b);
    EXPECT_EQ((*a)->conversation, (*b)->conversation);
    EXPECT_EQ((*a)->revision, 1U);
    // Two requests, yet only one 5 after the prompt's 0.
    EXPECT_EQ(runtime.script->command_numbers(), (std::vector<std::size_t>{0, 5}));
}

// Dropping the handle closes the command channel in mid-turn; the engine's events must still be
// carried through to the turn's end.
TEST(RuntimeTurnTest, ATurnStillFinishesAfterTheCommandChannelClosed) {
    ScriptedRuntime runtime;
    script_one_tool_turn(runtime);
    ASSERT_TRUE(deliver_plain_text(runtime, "read main.cpp"));
    // Copied out first, because the handle it is reached through is about to go.
    auto lifecycle = runtime.handle->lifecycle;
    runtime.handle.reset();
    runtime.script->push(fe::TurnFinished{kernel::StopReason::Stopped, 1, std::nullopt});
    const auto events = runtime.events_through(10);
    // Nothing was read before this point, so the whole turn appears in one list, including what
    // was queued before the handle was dropped.
    EXPECT_EQ(forwarded_kinds(events), (std::vector<std::size_t>{0, 14, 16, 19}));
    EXPECT_EQ(last_turn_end(events).code, 0);
    EXPECT_EQ(lifecycle.get().state, kLifecycleRunning);
}

// The script never pushes a finish here, so the runtime has to close the turn itself and supply
// the code and totals.
TEST(RuntimeTurnTest, ReleasingDuringATurnEndsItAsCancelled) {
    ScriptedRuntime runtime;
    script_one_tool_turn(runtime);
    ASSERT_TRUE(deliver_plain_text(runtime, "read main.cpp"));
    (void)events_through_forwarded(runtime, 19);
    runtime.clock.advance(std::chrono::milliseconds(1500));
    // Sent ahead of the release on the same channel, so it is already waiting when the release is
    // taken. It must be answered with an error, since the turn's end that would have fetched a
    // snapshot does not come.
    auto waiting = runtime.send<SnapshotAnswer>([&](auto reply) { return command::RequestSnapshot{0, std::move(reply)}; });
    runtime.send_unanswered(command::Release{0});
    EXPECT_EQ(runtime.wait_ended().state, 0);
    auto answer = runtime.wait(waiting);
    ASSERT_TRUE(answer);
    ASSERT_FALSE(*answer);
    EXPECT_EQ(answer->error().kind(), RuntimeError::Kind::SnapshotUnavailable);
    // The events stay readable after the task has ended, so waiting for the end first loses
    // nothing.
    const live::TurnEnded ended = last_turn_end(runtime.events_through(10));
    EXPECT_EQ(ended.turn, 1U);
    EXPECT_EQ(ended.code, 8) << "no end reported by the engine: cancelled";
    EXPECT_EQ(ended.totals.tool_calls, 1U);
    // The 1500 ms advanced before the release, as 1 s and 500,000,000 ns.
    EXPECT_EQ(ended.totals.active, (TurnDuration{1, 500'000'000})) << "the time it ran until the release";
}

}  // namespace
}  // namespace quorvel::coding::runtime
