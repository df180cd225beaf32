// The end of a turn against a scripted engine: the snapshot it waits for, the end codes it
// publishes, snapshot requests and their waiters, and the two failures that stop the runtime.
#include <gtest/gtest.h>

#include "coding/runtime/runtime_task.hpp"
#include "coding/session_store/store_tree.hpp"
#include "support/scripted_runtime.hpp"
#include "turn_checks.hpp"

namespace quorvel::coding::runtime {
namespace {

using quorvel::testing::ScriptedRuntime;
using quorvel::testing::ScriptedRuntimeOptions;
namespace fe = harness::frontend;
using turn_checks::last_turn_end;
using turn_checks::settled_phase;

using SnapshotAnswerReceiver = async::OneshotReceiver<RuntimeAnswer<SnapshotAnswer>>;

// The tests play the engine's part: they push events into runtime.script and check the commands
// the runtime sends, the live events it publishes and the answers to requests. The usual path is
// TurnStarted, TurnFinished, a snapshot command from the runtime, a TranscriptSnapshot in return
// and then the published turn end. Where the order matters, deferred_start lets a test queue its
// input before the task runs. This helper builds such a snapshot with one message for each text.
fe::TranscriptSnapshot conversation_of(std::vector<std::string> texts) {
    fe::TranscriptSnapshot snapshot;
    for (auto& text : texts) {
        kernel::Message message;
        message.text = std::move(text);
        snapshot.transcript.messages.push_back(std::move(message));
    }
    return snapshot;
}

// The engine answers every snapshot command with the conversation so far.
void answer_snapshots_with(ScriptedRuntime& runtime, std::vector<std::string> texts) {
    // The texts are captured by value because the reaction runs after this function has returned.
    // Commands other than a snapshot get no response from it.
    runtime.script->react = [texts](const EngineCommand& command, quorvel::testing::EngineScript& script) {
        if (std::holds_alternative<fe::Transcript>(command)) script.push(conversation_of(texts));
    };
}

// Returns the receiver without waiting, so that several requests can be open at once; the test
// collects each answer later with runtime.wait.
SnapshotAnswerReceiver send_snapshot_request(ScriptedRuntime& runtime, std::uint64_t generation = 0) {
    return runtime.send<SnapshotAnswer>([&](auto reply) { return command::RequestSnapshot{generation, std::move(reply)}; });
}

std::vector<std::uint8_t> live_tags_of(const std::vector<LiveEvent>& events) {
    std::vector<std::uint8_t> tags;
    for (const auto& event : events) tags.push_back(live_event_tag(event));
    return tags;
}

TEST(TurnEndTest, ATurnEndsOnlyWithItsSnapshotAndIsPublishedWithTheRecordedCode) {
    struct Case {
        kernel::StopReason engine;
        std::uint8_t published;
    };
    // Two of these reasons are published as 1, so the published code alone cannot tell them apart.
    for (const Case& c : {Case{kernel::StopReason::Stopped, 0}, Case{kernel::StopReason::RunawayFuse, 1},
                          Case{kernel::StopReason::StoppedByPolicy, 1}, Case{kernel::StopReason::InvariantViolated, 5},
                          Case{kernel::StopReason::Timeout, 7}}) {
        SCOPED_TRACE(static_cast<int>(c.engine));
        ScriptedRuntime runtime;
        runtime.script->push(fe::TurnStarted{1});
        runtime.script->push(fe::TurnFinished{c.engine, 1, std::nullopt});
        // Waiting for the command before pushing the snapshot shows that the finished turn asks
        // for it, and that it does so exactly once.
        ASSERT_TRUE(runtime.wait_for_engine_commands(1));
        EXPECT_EQ(runtime.script->command_numbers(), (std::vector<std::size_t>{5})) << "the snapshot is asked for";
        runtime.script->push(conversation_of({"question", "answer"}));

        // Tag 10 is the turn end, so it comes last in these events, which is where last_turn_end
        // looks for it.
        const auto events = runtime.events_through(10);
        const live::TurnEnded ended = last_turn_end(events);
        EXPECT_EQ(ended.code, c.published);
        EXPECT_FALSE(ended.failure);
        EXPECT_EQ(settled_phase(runtime), RuntimePhase::Idle);

        // The turn end moved the conversation on; a snapshot outside a turn reports it.
        answer_snapshots_with(runtime, {"question", "answer"});
        auto answer = runtime.ask<SnapshotAnswer>([&](auto reply) { return command::RequestSnapshot{0, std::move(reply)}; });
        ASSERT_TRUE(answer && *answer);
        // The one step from 0 to 1 comes from the turn end; asking for the snapshot adds nothing.
        EXPECT_EQ((*answer)->revision, 1U);
        ASSERT_TRUE((*answer)->conversation);
        EXPECT_EQ((*answer)->conversation->size(), 2U);
    }
}

TEST(TurnEndTest, SnapshotRequestsDuringATurnShareTheTurnsSnapshot) {
    ScriptedRuntimeOptions options;
    // With the start deferred, the turn's events and both requests are queued before the task
    // takes the first of them. On a running task a request could arrive outside the turn and cause
    // a command of its own.
    options.deferred_start = true;
    ScriptedRuntime runtime(std::move(options));
    runtime.script->push(fe::TurnStarted{1});
    auto first = send_snapshot_request(runtime);
    auto second = send_snapshot_request(runtime);
    runtime.script->push(fe::TurnFinished{kernel::StopReason::Stopped, 1, std::nullopt});
    runtime.start();
    ASSERT_TRUE(runtime.wait_for_engine_commands(1));
    // The turn's own end waits for a snapshot too, so this single push settles the turn and both
    // requests.
    runtime.script->push(conversation_of({"hi", "hello"}));

    auto a = runtime.wait(first);
    auto b = runtime.wait(second);
    ASSERT_TRUE(a && *a && b && *b);
    EXPECT_EQ((*a)->conversation, (*b)->conversation) << "one shared conversation";
    EXPECT_EQ((*a)->revision, 1U);
    EXPECT_EQ((*b)->revision, 1U);
    // Without a stored session the session snapshot is the conversation itself.
    ASSERT_TRUE((*a)->session);
    EXPECT_EQ((*a)->session->messages, *(*a)->conversation);
    EXPECT_EQ(runtime.script->command_numbers(), (std::vector<std::size_t>{5})) << "one engine command for both";
    EXPECT_EQ(last_turn_end(runtime.events_through(10)).code, 0);
}

TEST(TurnEndTest, SnapshotRequestsAreRefusedOrFailedWhenTheEngineCannotServeThem) {
    {
        ScriptedRuntime runtime;
        // Generation 4 is not current. The empty command list below shows that the request is
        // turned away before the engine is asked.
        auto stale = runtime.ask<SnapshotAnswer>([&](auto reply) { return command::RequestSnapshot{4, std::move(reply)}; });
        ASSERT_TRUE(stale);
        ASSERT_FALSE(*stale);
        EXPECT_EQ(stale->error(), RuntimeError::unavailable());
        EXPECT_TRUE(runtime.script->commands().empty());
    }
    {
        ScriptedRuntimeOptions options;
        // Here the request passes the runtime's own checks and fails at the engine. That also
        // costs the runtime its agent, which is why the phase becomes Stopped without any turn
        // having run.
        options.engine_refuses = true;
        ScriptedRuntime runtime(std::move(options));
        auto gone = runtime.ask<SnapshotAnswer>([&](auto reply) { return command::RequestSnapshot{0, std::move(reply)}; });
        ASSERT_TRUE(gone);
        ASSERT_FALSE(*gone);
        EXPECT_EQ(gone->error(), RuntimeError::delivery_failed());
        EXPECT_EQ(settled_phase(runtime), RuntimePhase::Stopped);
        // The agent is no longer ready: later requests are refused without reaching the engine.
        auto later = runtime.ask<SnapshotAnswer>([&](auto reply) { return command::RequestSnapshot{0, std::move(reply)}; });
        ASSERT_TRUE(later);
        ASSERT_FALSE(*later);
        EXPECT_EQ(later->error(), RuntimeError::unavailable());
    }
}

TEST(TurnEndTest, ASnapshotAnswerCarriesTheStoredSessionBesideTheEnginesConversation) {
    namespace st = session_store::store_testing;
    namespace ev = kernel::session::ev;
    ::quorvel::testing::ScratchDir home;
    const auto dir = home.path() / "sessions";
    // The stored question differs from the engine's text on purpose, so the checks below can tell
    // which source each half of the answer was read from.
    auto lease = st::make_session(dir, "rt-1",
                                  {harness::testing::record(1, ev::TurnStart{1}),
                                   harness::testing::record(2, ev::UserMessage{1, "stored question", {}})});
    ASSERT_TRUE(lease);
    ScriptedRuntimeOptions options;
    // The directory and the id have to match those given to make_session, because the runtime
    // finds the stored session through them.
    options.prepare = [&](RuntimeState& state) {
        auto store = std::make_shared<parts::SessionStore>();
        store->dir = dir;
        state.parts->session.session_store = store;
        state.parts->session.session_id = "rt-1";
    };
    ScriptedRuntime runtime(std::move(options));
    answer_snapshots_with(runtime, {"the engine's view"});
    auto answer = runtime.ask<SnapshotAnswer>([&](auto reply) { return command::RequestSnapshot{0, std::move(reply)}; });
    ASSERT_TRUE(answer && *answer);
    ASSERT_EQ((*answer)->conversation->size(), 1U);
    EXPECT_EQ((*answer)->conversation->front().text, "the engine's view");
    ASSERT_TRUE((*answer)->session);
    ASSERT_EQ((*answer)->session->messages.size(), 1U);
    EXPECT_EQ((*answer)->session->messages.front().text, "stored question");
    EXPECT_EQ((*answer)->revision, 0U) << "a snapshot outside a turn changes nothing";
}

TEST(TurnEndTest, TheSessionsNewTitleAndWarningArePublishedAtTheTurnEnd) {
    ScriptedRuntimeOptions options;
    std::shared_ptr<session_store::SessionWriteSlots> slots;
    // prepare has run by the time the constructor returns, which the ASSERT below relies on. The
    // copied pointer then leads to the same slots that the runtime reads.
    options.prepare = [&](RuntimeState& state) { slots = state.parts->session.write_slots; };
    ScriptedRuntime runtime(std::move(options));
    ASSERT_TRUE(slots);
    // Both are posted before the turn's events are pushed, so they are already waiting when the
    // turn ends.
    slots->title.post("Parser rewrite");
    slots->warning.post("session-store: the index could not be updated");
    answer_snapshots_with(runtime, {"q"});
    runtime.script->push(fe::TurnStarted{1});
    runtime.script->push(fe::TurnFinished{kernel::StopReason::Stopped, 1, std::nullopt});

    std::vector<LiveEvent> events = runtime.events_through(10);
    // Events with tag 0 are dropped, so that the comparison covers just the title, the notice and
    // the turn end, in that order.
    std::erase_if(events, [](const LiveEvent& event) { return live_event_tag(event) == 0; });
    ASSERT_EQ(live_tags_of(events), (std::vector<std::uint8_t>{35, 34, 10}));
    EXPECT_EQ(std::get<live::SessionTitleChanged>(events[0]).title, "Parser rewrite");
    EXPECT_EQ(std::get<live::Notice>(events[1]).text, "session-store: the index could not be updated");
    // Publishing the title empties its slot, so the next turn end does not find the same title
    // again.
    EXPECT_EQ(slots->title.current(), std::nullopt);
}

TEST(TurnEndTest, APersistenceFailureStopsTheRuntimeUntilItIsReleased) {
    ScriptedRuntimeOptions options;
    options.deferred_start = true;
    std::shared_ptr<session_store::SessionWriteSlots> slots;
    options.prepare = [&](RuntimeState& state) { slots = state.parts->session.write_slots; };
    ScriptedRuntime runtime(std::move(options));
    ASSERT_TRUE(slots);
    // The failure, the request and the turn's events are all in place before the task starts, so
    // the request is sure to be among those the stop has to answer.
    slots->failure.post("session rt-1: writing its log failed: disk full");
    auto waiting = send_snapshot_request(runtime);
    runtime.script->push(fe::TurnStarted{1});
    runtime.script->push(fe::TurnFinished{kernel::StopReason::Stopped, 1, std::nullopt});
    runtime.start();

    // One text has to reach three places: the refused snapshot request, the Error event and the
    // failure of the turn end.
    const std::string message =
        "session persistence became uncertain; runtime stopped: session rt-1: writing its log failed: disk full";
    auto answer = runtime.wait(waiting);
    ASSERT_TRUE(answer);
    ASSERT_FALSE(*answer);
    EXPECT_EQ(answer->error(), RuntimeError::snapshot_unavailable(message));

    const auto events = runtime.events_through(10);
    // The error is published directly before the turn end, hence second to last. With fewer than
    // two events the index below would wrap around.
    ASSERT_GE(events.size(), 2U);
    const KernelEvent* notice = transcript_kernel_event(events[events.size() - 2]);
    ASSERT_TRUE(notice && std::holds_alternative<fe::Error>(*notice));
    EXPECT_EQ(std::get<fe::Error>(*notice).message, message);
    const live::TurnEnded ended = last_turn_end(events);
    EXPECT_EQ(ended.failure, message);
    // The engine itself reported Stopped, which a normal turn publishes as 0; the failure replaces
    // it with 5.
    EXPECT_EQ(ended.code, 5);
    EXPECT_EQ(settled_phase(runtime), RuntimePhase::Stopped);
    const auto numbers = runtime.script->command_numbers();
    ASSERT_FALSE(numbers.empty());
    EXPECT_EQ(numbers.back(), 8U) << "the engine is shut down";

    // Even a question that needs no agent is refused now, under either generation, because this
    // failure leaves a stop reason behind.
    for (std::uint64_t generation : {0U, 3U}) {
        auto refused = runtime.ask<std::shared_ptr<RuntimeConfig>>(
            [&](auto reply) { return command::CurrentConfig{generation, std::move(reply)}; });
        ASSERT_TRUE(refused);
        ASSERT_FALSE(*refused);
        EXPECT_EQ(refused->error().display(), "coding runtime is unavailable");
    }
    auto snapshot = runtime.ask<SnapshotAnswer>([&](auto reply) { return command::RequestSnapshot{0, std::move(reply)}; });
    ASSERT_TRUE(snapshot);
    ASSERT_FALSE(*snapshot);
    EXPECT_EQ(snapshot->error(), RuntimeError::unavailable());

    // Release sends back no answer, so the end of the task is what shows that it was still
    // accepted.
    runtime.send_unanswered(command::Release{0});
    EXPECT_EQ(runtime.wait_ended().state, 0) << "release still ends the task";
}

TEST(TurnEndTest, AnEngineThatCannotTakeTheSnapshotCommandEndsTheTurnWithoutAStopReason) {
    ScriptedRuntimeOptions options;
    options.deferred_start = true;
    ScriptedRuntime runtime(std::move(options));
    runtime.script->push(fe::TurnStarted{1});
    runtime.script->push(fe::TurnFinished{kernel::StopReason::Stopped, 1, std::nullopt});
    // The turn's events are already queued and still get through. What fails is the snapshot
    // command that the finished turn sends.
    runtime.script->refuse_commands();
    runtime.start();

    const live::TurnEnded ended = last_turn_end(runtime.events_through(10));
    EXPECT_EQ(ended.failure, std::optional<std::string>("kernel snapshot command delivery failed"));
    // The code is the same as after a persistence failure, so only the failure text tells the two
    // apart.
    EXPECT_EQ(ended.code, 5);
    EXPECT_EQ(settled_phase(runtime), RuntimePhase::Stopped);
    // No stop reason: commands that need no agent are still served.
    auto config = runtime.ask<std::shared_ptr<RuntimeConfig>>([&](auto reply) { return command::CurrentConfig{0, std::move(reply)}; });
    ASSERT_TRUE(config && *config);
    // A snapshot needs the agent, so it is refused although the configuration was just served. The
    // phase is Stopped after both kinds of failure and does not show this difference.
    auto snapshot = runtime.ask<SnapshotAnswer>([&](auto reply) { return command::RequestSnapshot{0, std::move(reply)}; });
    ASSERT_TRUE(snapshot);
    ASSERT_FALSE(*snapshot);
    EXPECT_EQ(snapshot->error(), RuntimeError::unavailable());
}

TEST(TurnEndTest, ASnapshotWaiterLeftAtReleaseIsAnsweredUnavailable) {
    ScriptedRuntime runtime;
    auto waiting = send_snapshot_request(runtime);
    // Once the engine has the command, the request is certain to be open. No snapshot is ever
    // pushed, so only the release can settle it.
    ASSERT_TRUE(runtime.wait_for_engine_commands(1));
    runtime.send_unanswered(command::Release{0});
    auto answer = runtime.wait(waiting);
    // A present outer answer means that the waiter got a real reply, not just a dropped channel
    // when the task ended.
    ASSERT_TRUE(answer);
    ASSERT_FALSE(*answer);
    EXPECT_EQ(answer->error(),
              RuntimeError::snapshot_unavailable("runtime stopped before a canonical snapshot was available"));
    EXPECT_EQ(runtime.wait_ended().state, 0);
}

}  // namespace
}  // namespace quorvel::coding::runtime
