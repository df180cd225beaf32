// Stopping the runtime's agent: an engine that stops, one that ignores the stop and is aborted after
// the grace on the injected clock, and the turn-end codes and snapshot verification seen meanwhile.
#include "coding/runtime/agent_stop.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>

#include "base/async/runtime.hpp"
#include "capabilities/session/runtime_snapshot.hpp"
#include "coding/runtime/runtime_state.hpp"
#include "coding/runtime/snapshot.hpp"
#include "support/git_repo.hpp"
#include "support/scripted_engine.hpp"

namespace quorvel::coding::runtime {
namespace {

namespace fe = harness::frontend;

// A RuntimeState with a scripted engine and a hand-driven clock, so a test decides both what the
// engine says and when time passes. The clock and the async runtime are declared before the state
// and so are destroyed after it, which keeps the state's raw clock pointer valid for its whole
// life.
struct StopBench {
    StopBench() : channels(new_runtime_channels()), state(std::move(channels.runtime), wakeup_receiver()) {
        // The bench keeps its own shared_ptr to the script, so a test can still read the commands
        // after a stop has reset the engine.
        state.engine = std::make_unique<quorvel::testing::ScriptedEngine>(script);
        // Parts have to be present before a test reaches through them, as the stored-conversation
        // test does to set the session.
        state.parts.emplace();
        state.clock = &clock;
    }
    static async::Receiver<WakeupRequest> wakeup_receiver() {
        // Just the receiving half is kept. The sender dies with the temporary pair, so nothing
        // here can deliver a wakeup.
        return async::make_unbounded_channel<WakeupRequest>().second;
    }
    // Blocks the calling thread until the stop is complete, so whatever has to happen during the
    // wait must be scripted beforehand or done from another thread.
    StopOutcome stop() { return runtime.block_on(stop_active_agent(state)); }

    std::shared_ptr<quorvel::testing::EngineScript> script = std::make_shared<quorvel::testing::EngineScript>();
    ManualClock clock;
    async::Runtime runtime;
    // Must stay declared before the state, whose initialiser moves the runtime half out of it. The
    // front_end half stays here, and the tests read live events from it.
    RuntimeChannels channels;
    RuntimeState state;
};

fe::TurnFinished turn_end(kernel::StopReason reason) {
    fe::TurnFinished finished;
    finished.stop = reason;
    return finished;
}

fe::TranscriptSnapshot snapshot_of(std::string text) {
    fe::TranscriptSnapshot snapshot;
    kernel::Message message;
    message.text = std::move(text);
    snapshot.transcript.messages.push_back(std::move(message));
    return snapshot;
}

TEST(StopAgent, WithoutAnAgentCompletesAtOnceWithAnEmptyOutcome) {
    StopBench bench;
    // The bench installs an engine by default, so it is removed to reach the path without an
    // agent. Nothing advances the clock, so a stop that waited for the grace here would hang.
    bench.state.engine.reset();
    const StopOutcome outcome = bench.stop();
    EXPECT_FALSE(outcome.timed_out);
    EXPECT_FALSE(outcome.turn_ended);
    EXPECT_FALSE(outcome.snapshot);
    EXPECT_EQ(outcome.end_code, kNoTurnEndCode);
}

TEST(StopAgent, AnEngineThatStopsReportsItsTurnEndAndVerifiedSnapshot) {
    StopBench bench;
    // The turn end is pushed before the snapshot, and that order is what makes the snapshot count
    // as verified. A snapshot with no turn end before it is kept but stays unverified.
    bench.script->react = [](const EngineCommand& command, quorvel::testing::EngineScript& script) {
        if (!std::holds_alternative<fe::Close>(command)) return;
        script.push(turn_end(kernel::StopReason::Cancelled));
        script.push(snapshot_of("kept"));
    };
    const StopOutcome outcome = bench.stop();
    // One command is expected in all, and it has to be the Close, because the reaction pushes
    // nothing for other commands and the checks below need its events.
    ASSERT_EQ(bench.script->command_numbers().size(), 1U);
    EXPECT_FALSE(outcome.timed_out);
    EXPECT_TRUE(outcome.turn_ended);
    EXPECT_EQ(outcome.end_code, static_cast<std::uint8_t>(kernel::StopReason::Cancelled));
    ASSERT_TRUE(outcome.snapshot);
    EXPECT_TRUE(outcome.snapshot_verified);
    EXPECT_FALSE(bench.state.engine);
}

TEST(StopAgent, TurnEndCodesAreRecordedAsTheTurnEndRecordsThem) {
    // Codes group reasons: StoppedByPolicy and RunawayFuse both give 1, so a recorded code cannot
    // be turned back into a single reason.
    const std::pair<kernel::StopReason, std::uint8_t> cases[] = {
        {kernel::StopReason::StoppedByPolicy, 1},
        {kernel::StopReason::RunawayFuse, 1},
        {kernel::StopReason::InvariantViolated, 5},
        {kernel::StopReason::Timeout, 7},
    };
    for (const auto& [reason, code] : cases) {
        // Each case needs its own bench, since a stop uses up the engine.
        StopBench bench;
        // Queued before the Close goes out, so the stop must also take in events that were already
        // waiting.
        bench.script->push(turn_end(reason));
        EXPECT_EQ(bench.stop().end_code, code) << static_cast<int>(reason);
    }
}

TEST(StopAgent, ASnapshotBeforeAnyTurnEndIsUnverified) {
    StopBench bench;
    bench.script->push(snapshot_of("early"));
    const StopOutcome outcome = bench.stop();
    ASSERT_TRUE(outcome.snapshot);
    EXPECT_FALSE(outcome.snapshot_verified);
    EXPECT_FALSE(outcome.turn_ended);
}

TEST(StopAgent, AnEngineThatIgnoresTheStopIsAbortedAfterTheGraceAndItsQueueDrained) {
    StopBench bench;
    bench.script->ends_on_close = false;
    // Written by the test thread and read by the advancer, hence atomic. It is declared before the
    // thread that refers to it.
    std::atomic<bool> stopped{false};
    // The engine queues its last events after the stop was sent and never ends; only the grace
    // running out on the injected clock ends the wait.
    bench.script->react = [](const EngineCommand& command, quorvel::testing::EngineScript& script) {
        if (!std::holds_alternative<fe::Close>(command)) return;
        fe::Usage usage;
        // An arbitrary figure that reappears in the context cell below, which shows that queued
        // usage is still applied to the state although the engine is aborted.
        usage.used_tokens = 4321;
        script.push(usage);
        script.push(turn_end(kernel::StopReason::InvariantViolated));
    };
    // The clock moves on in small steps until the stop returns, wherever its deadline was set.
    std::thread advancer([&] {
        // Each round moves the injected clock by 250 ms for about 2 ms of real time. A grace of 5
        // s, for example, would run out after 20 rounds, or roughly 40 ms.
        while (!stopped.load()) {
            bench.clock.advance(std::chrono::milliseconds(250));
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    const StopOutcome outcome = bench.stop();
    // The flag has to be set before the join, or the advancer would loop forever. Both come before
    // the checks because destroying a thread that is still joinable terminates the process.
    stopped = true;
    advancer.join();
    // A timeout and an ended turn can both be reported: running out of grace does not discard the
    // turn end still in the queue.
    EXPECT_TRUE(outcome.timed_out);
    EXPECT_TRUE(outcome.turn_ended);
    EXPECT_EQ(outcome.end_code, 5);
    EXPECT_TRUE(bench.state.context_cell.set);
    EXPECT_EQ(bench.state.context_cell.value, 4321U);
    EXPECT_FALSE(bench.state.engine);
}

// Hands hand-built outcomes straight to answer_snapshot_waiters, with no stop run first. Each case
// has one waiter and an active turn, and both must be settled.
TEST(StopAgent, WaitersAndTheRunningTurnAfterAStop) {
    struct Case {
        const char* name;
        bool persistence_failure;
        bool snapshot;
        // outcome_code is what the stop itself saw, while recorded_code is what the state already
        // held before it.
        std::uint8_t outcome_code;
        std::uint8_t recorded_code;
        const char* waiter_text;  // null: answered with the snapshot
        std::uint8_t turn_code;
    };
    // The cases fix which code wins. A persistence failure gives 5 even though the outcome says 1.
    // Otherwise the outcome's code comes first (1 over a recorded 7), then the recorded one (7),
    // and 8 when neither exists and there is no snapshot.
    const Case cases[] = {
        {"persistence failure", true, true, 1, kNoTurnEndCode,
         "session persistence became uncertain while stopping the current agent: disk full", 5},
        {"no snapshot, no cause", false, false, kNoTurnEndCode, kNoTurnEndCode,
         "runtime stopped before a canonical snapshot was available", 8},
        {"no snapshot, recorded cause", false, false, kNoTurnEndCode, 7,
         "runtime stopped before a canonical snapshot was available", 7},
        {"verified snapshot", false, true, 1, 7, nullptr, 1},
    };
    for (const Case& c : cases) {
        StopBench bench;
        bench.state.active_turn = 3;
        bench.state.turn_end_code = c.recorded_code;
        auto [reply, answer] = async::make_oneshot<RuntimeAnswer<SnapshotAnswer>>();
        bench.state.snapshot_waiters.push_back(std::move(reply));
        StopOutcome outcome;
        outcome.end_code = c.outcome_code;
        if (c.persistence_failure) outcome.persistence_failure = "disk full";
        if (c.snapshot) {
            outcome.snapshot = std::make_shared<const fe::TranscriptView>(snapshot_of("done").transcript);
            outcome.snapshot_verified = true;
        }
        bench.runtime.block_on(answer_snapshot_waiters(bench.state, outcome));
        // The wait is bounded so that a lost answer fails the test instead of hanging it. The
        // outer value says whether an answer arrived, the inner one whether it holds a snapshot or
        // an error.
        auto answered = bench.runtime.block_on(answer.recv_for(std::chrono::seconds(5)));
        ASSERT_TRUE(answered) << c.name;
        if (c.waiter_text) {
            ASSERT_FALSE(answered->has_value()) << c.name;
            EXPECT_EQ(answered->error().text(), c.waiter_text) << c.name;
        } else {
            EXPECT_TRUE(answered->has_value()) << c.name;
        }
        // Turn and code are both cleared, so a later turn cannot inherit this one's ending.
        EXPECT_FALSE(bench.state.active_turn) << c.name;
        EXPECT_EQ(bench.state.turn_end_code, kNoTurnEndCode) << c.name;
        std::optional<live::TurnEnded> ended;
        // Drains the whole queue, because other events may surround the turn end. If there were
        // several, the last would be the one checked.
        while (auto event = bench.channels.front_end.live_events.try_recv()) {
            if (auto* turn = std::get_if<live::TurnEnded>(&*event)) ended = *turn;
        }
        ASSERT_TRUE(ended) << c.name;
        EXPECT_EQ(ended->turn, 3U) << c.name;
        EXPECT_EQ(ended->code, c.turn_code) << c.name;
        // The turn carries a failure exactly when the waiter was refused.
        EXPECT_EQ(ended->failure.has_value(), c.waiter_text != nullptr) << c.name;
    }
}

// The engine's stop sent no snapshot: a runtime bound to a session answers with the conversation
// the session committed, and the turn ends without a failure text.
TEST(StopAgent, AStopWithoutASnapshotAnswersWithTheSessionsStoredConversation) {
    // Declared before the bench, so the directory outlives the state whose session store points
    // into it.
    quorvel::testing::ScratchDir scratch;
    kernel::SessionSnapshot stored;
    kernel::Message message;
    message.text = "committed";
    stored.messages.push_back(message);
    ASSERT_TRUE(capabilities::session::save_snapshot_unleased(scratch.path(), "s-stored", stored));

    StopBench bench;
    // The id must equal the one the snapshot was saved under, and the store must name the same
    // directory, or the lookup would not find the conversation.
    bench.state.parts->session.session_id = "s-stored";
    bench.state.parts->session.session_store =
        std::make_shared<const parts::SessionStore>(parts::SessionStore{scratch.path(), scratch.path(), {}});
    bench.state.active_turn = 4;
    auto [reply, answer] = async::make_oneshot<RuntimeAnswer<SnapshotAnswer>>();
    bench.state.snapshot_waiters.push_back(std::move(reply));
    // The default outcome has neither snapshot nor failure. Without a bound session the same input
    // gives the waiter an error, as in the table above, so a success here comes from the store.
    bench.runtime.block_on(answer_snapshot_waiters(bench.state, StopOutcome{}));

    auto answered = bench.runtime.block_on(answer.recv_for(std::chrono::seconds(5)));
    // The error text is streamed only if an answer came and holds an error, which keeps the
    // message from reading an absent value.
    ASSERT_TRUE(answered && answered->has_value()) << (answered && !answered->has_value() ? answered->error().text() : "");
    ASSERT_TRUE((*answered)->conversation);
    ASSERT_EQ((*answered)->conversation->size(), 1U);
    EXPECT_EQ((*answered)->conversation->front().text, "committed");
    std::optional<live::TurnEnded> ended;
    while (auto event = bench.channels.front_end.live_events.try_recv()) {
        if (auto* turn = std::get_if<live::TurnEnded>(&*event)) ended = *turn;
    }
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->turn, 4U);
    EXPECT_FALSE(ended->failure);
}

TEST(StopAgent, APersistenceFailureWithoutATurnAnswersWaitersAndEndsNoTurn) {
    StopBench bench;
    auto [reply, answer] = async::make_oneshot<RuntimeAnswer<SnapshotAnswer>>();
    bench.state.snapshot_waiters.push_back(std::move(reply));
    StopOutcome outcome;
    outcome.persistence_failure = "fsync failed";
    bench.runtime.block_on(answer_snapshot_waiters(bench.state, outcome));
    auto answered = bench.runtime.block_on(answer.recv_for(std::chrono::seconds(5)));
    ASSERT_TRUE(answered && !answered->has_value());
    // Looks just for the cause, since the full wording is already pinned by the table test.
    EXPECT_NE(answered->error().text().find("fsync failed"), std::string::npos);
    while (auto event = bench.channels.front_end.live_events.try_recv()) {
        EXPECT_FALSE(std::holds_alternative<live::TurnEnded>(*event));
    }
}

TEST(StopAgent, APersistenceFailureEndsGoalAndLoopAndStopsTheRuntime) {
    StopBench bench;
    bench.state.goal = goal::new_state(1, "keep going", 0, 0, Clock::MonoTime{});
    // Both tokens are copied out first, because settling clears the goal and the loop that hold
    // them. The copies still show the cancellation.
    const async::CancelToken goal_token = bench.state.goal->goal_token;
    bench.state.loop.emplace().active = true;
    const async::CancelToken loop_token = bench.state.loop->token;
    bench.state.loop_active = std::make_shared<std::atomic<bool>>(true);
    StopOutcome outcome;
    // With no persistence failure, settling returns no error and leaves the goal alone, so the
    // changes checked later come from the second call.
    EXPECT_FALSE(settle_stopped_agent(bench.state, outcome));
    EXPECT_TRUE(bench.state.goal);

    outcome.persistence_failure = "disk full";
    auto error = settle_stopped_agent(bench.state, outcome);
    ASSERT_TRUE(error);
    // This wording differs from what waiters are told: it adds that the runtime stopped.
    const std::string text =
        "session persistence became uncertain while stopping the current agent; runtime stopped: disk full";
    EXPECT_EQ(error->text(), text);
    EXPECT_TRUE(goal_token.is_cancelled());
    EXPECT_TRUE(loop_token.is_cancelled());
    EXPECT_FALSE(bench.state.goal);
    EXPECT_FALSE(bench.state.loop);
    // The shared flag is lowered rather than dropped, so other holders of it see that the loop has
    // ended.
    EXPECT_FALSE(bench.state.loop_active->load());
    EXPECT_FALSE(bench.state.agent_ready);
    EXPECT_EQ(bench.state.ends.status_word->read().phase, RuntimePhase::Stopped);
    // Keeps the variant index of every event, so that the number of each kind can be counted after
    // the drain.
    std::vector<std::size_t> tags;
    std::optional<std::string> notice;
    std::vector<std::string> loop_lines;
    GoalProgress ended_goal;
    while (auto event = bench.channels.front_end.live_events.try_recv()) {
        tags.push_back(event->index());
        if (auto* n = std::get_if<live::Notice>(&*event)) notice = n->text;
        if (auto* l = std::get_if<live::LoopProgress>(&*event)) loop_lines = l->lines;
        if (auto* g = std::get_if<live::GoalProgressChanged>(&*event)) ended_goal = *g->progress;
    }
    EXPECT_EQ(notice, text);
    EXPECT_EQ(loop_lines, std::vector<std::string>{"ended: session persistence became uncertain"});
    EXPECT_EQ(ended_goal.last_reason, "ended: session persistence became uncertain");
    EXPECT_EQ(ended_goal.terminal, GoalOutcome::Failed);
    // The index is taken from a default-built event instead of a fixed number, so reordering the
    // variant does not break the check. Exactly one closing event is expected for the loop and one
    // for the goal.
    EXPECT_EQ(std::count(tags.begin(), tags.end(), LiveEvent(live::LoopProgress{}).index()), 1);
    EXPECT_EQ(std::count(tags.begin(), tags.end(), LiveEvent(live::GoalProgressChanged{}).index()), 1);
}

}  // namespace
}  // namespace quorvel::coding::runtime
