// The runtime against a scripted engine when compaction could not be made durable, when the store
// side left a compaction notice, and when the engine's event stream ends.
#include "coding/runtime/compaction_persistence.hpp"

#include <gtest/gtest.h>

#include "coding/runtime/runtime_task.hpp"
#include "support/scripted_runtime.hpp"
#include "turn_checks.hpp"

namespace quorvel::coding::runtime {
namespace {

using quorvel::testing::ScriptedRuntime;
using quorvel::testing::ScriptedRuntimeOptions;
namespace fe = harness::frontend;
using turn_checks::last_turn_end;
using turn_checks::settled_phase;

// Drives a runtime over a scripted engine through compaction trouble and through the end of the
// engine's event stream. The start is deferred, so that messages in the session's write slots,
// commands and engine events can be in place before the task reads the first of them. The two
// slots differ in effect: a persistence error ends the runtime when the engine reports a stopped
// compaction, while a compaction notice is only published. The fixture's loop flag shows whether
// the loop was ended along with the runtime.
constexpr std::uint8_t kTurnEndedTag = 10;
constexpr std::uint8_t kNoticeTag = 34;
constexpr std::uint8_t kProviderErrorCode = static_cast<std::uint8_t>(kernel::StopReason::ProviderError);

// Has to outlive the runtime built from its options, because prepare captures this. The tests
// declare it before the runtime, so it is destroyed after it.
struct CompactionRuntime {
    std::shared_ptr<session_store::SessionWriteSlots> slots;
    std::shared_ptr<std::atomic<bool>> loop = std::make_shared<std::atomic<bool>>(true);

    ScriptedRuntimeOptions options() {
        ScriptedRuntimeOptions o;
        o.deferred_start = true;
        // This runs while the ScriptedRuntime is being constructed, not at start(). The slots
        // pointer is null before that and usable right after, which is when the tests post into
        // it.
        o.prepare = [this](RuntimeState& state) {
            slots = state.parts->session.write_slots;
            state.loop_active = loop;
        };
        return o;
    }
};

// Returns the pending answer instead of waiting for it, so that a test can keep the request open
// while the runtime stops.
auto snapshot_request(ScriptedRuntime& runtime) {
    return runtime.send<SnapshotAnswer>([](auto reply) { return command::RequestSnapshot{0, std::move(reply)}; });
}

std::vector<std::uint8_t> tags_of(const std::vector<LiveEvent>& events) {
    std::vector<std::uint8_t> tags;
    for (const auto& event : events) tags.push_back(live_event_tag(event));
    return tags;
}

TEST(CompactionPersistence, AnErrorMidTurnStopsTheRuntimeForGood) {
    CompactionRuntime fixture;
    ScriptedRuntime runtime(fixture.options());
    const std::string error = R"(session "rt-1" commit failed (disk full) and rollback was incomplete: rename)";
    fixture.slots->persistence_error.post(error);
    auto waiting = snapshot_request(runtime);
    // The script opens a turn and never finishes it, so the turn end expected below has to come
    // from the runtime itself.
    runtime.script->push(fe::TurnStarted{1});
    runtime.script->push(fe::CompactionStopped{std::nullopt, "compaction stopped"});
    runtime.start();

    // The slot's text is appended to a fixed prefix, and the same message reaches both the
    // snapshot waiter and the failure of the turn.
    const std::string message = "compaction persistence became uncertain; runtime stopped: " + error;
    auto answer = runtime.wait(waiting);
    ASSERT_TRUE(answer);
    ASSERT_FALSE(*answer);
    EXPECT_EQ(answer->error(), RuntimeError::snapshot_unavailable(message));

    const live::TurnEnded ended = last_turn_end(runtime.events_through(kTurnEndedTag));
    EXPECT_EQ(ended.failure, message);
    EXPECT_EQ(ended.code, kProviderErrorCode);
    EXPECT_EQ(settled_phase(runtime), RuntimePhase::Stopped);
    EXPECT_FALSE(fixture.loop->load()) << "the loop ends with the runtime";
    ASSERT_FALSE(runtime.script->commands().empty());
    EXPECT_TRUE(std::holds_alternative<fe::Close>(runtime.script->commands().back())) << "the engine is shut down";
    // The error is taken out of the slot when it is used, so it cannot be reported a second time.
    EXPECT_FALSE(fixture.slots->persistence_error.current());

    // A stopped runtime still answers: the caller gets an error on the reply, not silence.
    auto refused = runtime.ask<SnapshotAnswer>([](auto reply) { return command::RequestSnapshot{0, std::move(reply)}; });
    ASSERT_TRUE(refused);
    EXPECT_FALSE(*refused) << "nothing reaches the engine after the stop";
}

TEST(CompactionPersistence, CompactionEventsPublishAPendingNoticeAndOnlyTheNoticeEventTakesTheError) {
    CompactionRuntime fixture;
    ScriptedRuntime runtime(fixture.options());
    // Both slots are filled to show which one a finished compaction touches: the notice is taken
    // and published, the error stays where it is.
    fixture.slots->compaction_notice.post("the compaction could not be saved (disk full); ...");
    fixture.slots->persistence_error.post("left for the notice event");
    runtime.script->push(fe::CompactionFinished{});
    runtime.start();

    const std::vector<LiveEvent> events = runtime.events_through(kNoticeTag);
    ASSERT_FALSE(events.empty());
    ASSERT_EQ(tags_of(events).back(), kNoticeTag);
    EXPECT_EQ(std::get<live::Notice>(events.back()).text, "the compaction could not be saved (disk full); ...");
    EXPECT_NE(settled_phase(runtime), RuntimePhase::Stopped) << "an accounting event never stops the runtime";
    EXPECT_EQ(fixture.slots->persistence_error.current(), std::optional<std::string>("left for the notice event"));
    EXPECT_FALSE(fixture.slots->compaction_notice.current());
}

TEST(CompactionPersistence, ANoticeEventWithoutAnErrorOnlyPublishes) {
    CompactionRuntime fixture;
    ScriptedRuntime runtime(fixture.options());
    // The same event stops the runtime in the first test. Here the error slot is empty, so the
    // slot decides and not the event.
    runtime.script->push(fe::CompactionStopped{std::nullopt, "compaction stopped"});
    runtime.start();
    EXPECT_NE(settled_phase(runtime), RuntimePhase::Stopped);
    EXPECT_TRUE(fixture.loop->load());
}

TEST(CompactionPersistence, TheStreamEndingBetweenTurnsAnswersWaitersWithoutATurnEnd) {
    CompactionRuntime fixture;
    ScriptedRuntime runtime(fixture.options());
    auto waiting = snapshot_request(runtime);
    runtime.start();
    // Without this wait the end of the stream could be handled before the request, which would
    // then meet a stopping runtime instead of being held as a waiter.
    ASSERT_TRUE(runtime.wait_for_engine_commands(1)) << "the snapshot request went to the engine";
    runtime.script->end();

    auto answer = runtime.wait(waiting);
    ASSERT_TRUE(answer);
    ASSERT_FALSE(*answer);
    EXPECT_EQ(answer->error(), RuntimeError::snapshot_unavailable(std::string(kEventStreamClosed)));
    EXPECT_NE(runtime.wait_ended().state, kLifecycleRunning) << "the stop sequence followed";
    // The task is over at this point, so the queue is complete and a turn end cannot arrive later.
    for (std::uint8_t tag : tags_of(runtime.queued_events())) EXPECT_NE(tag, kTurnEndedTag);
    EXPECT_FALSE(fixture.loop->load());
}

TEST(CompactionPersistence, TheStreamEndingMidTurnClosesTheTurnAsAProviderError) {
    CompactionRuntime fixture;
    ScriptedRuntime runtime(fixture.options());
    runtime.script->push(fe::TurnStarted{1});
    runtime.script->end();  // what was sent before the end is still read
    runtime.start();

    const std::vector<LiveEvent> events = runtime.events_through(kTurnEndedTag);
    const live::TurnEnded ended = last_turn_end(events);
    EXPECT_EQ(ended.failure, std::optional<std::string>(kEventStreamClosed));
    EXPECT_EQ(ended.code, kProviderErrorCode);
    // The end made up by the runtime keeps the number of the turn that the engine had opened.
    EXPECT_EQ(ended.turn, 1u);
}

}  // namespace
}  // namespace quorvel::coding::runtime
