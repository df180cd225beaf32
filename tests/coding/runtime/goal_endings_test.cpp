// How a goal and a loop end when the runtime itself ends or stops: a goal that waits for background
// work is saved paused at exit, and every fatal stop ends the goal and the loop with its reason
// and closes their turn once.
#include <gtest/gtest.h>

#include <atomic>

#include "coding/runtime/runtime_state.hpp"
#include "coding/session_store/store_tree.hpp"
#include "goal_loop_checks.hpp"
#include "goal_session_fixture.hpp"
#include "turn_checks.hpp"

namespace quorvel::coding::runtime {
namespace {

using quorvel::testing::ScriptedRuntime;
using quorvel::testing::ScriptedRuntimeOptions;
namespace glc = goal_loop_checks;
namespace fe = harness::frontend;

// Drives a scripted runtime to its end and checks what becomes of an unfinished goal or loop. Both
// tests plant a goal, loop or held turn directly in the runtime state through the prepare
// callback, then force the ending and read the published events. The first releases the runtime
// normally and compares the events with the record saved in a bound session. The second forces
// four kinds of fatal stop and expects one goal or loop record followed by one turn end.
constexpr std::string_view kKeptAtExit = "运行时已退出，目标已保留；恢复会话后核对进度再续接。";
constexpr auto kEndingProviderError = static_cast<std::uint8_t>(kernel::StopReason::ProviderError);

TEST(GoalEndings, AtExitAGoalWaitingForBackgroundWorkIsSavedPaused) {
    // The second pass is the control: the same exit with a goal that waits for nothing must leave
    // its saved record alone, so the pause is tied to the waiting flag and not to exiting as such.
    for (const bool waiting : {true, false}) {
        SCOPED_TRACE(waiting ? "waiting for a background job" : "waiting for nothing");
        // Declared before the runtime so that it is destroyed after it; the prepare callback holds
        // a reference to it, and the saved record is read after the runtime has ended.
        goal_session_fixture::BoundSession session;
        ScriptedRuntimeOptions options;
        options.prepare = [&](RuntimeState& state) {
            session.bind(state);
            state.goal = goal::new_state(1, "deploy when CI is green", 0, 0, state.clock->mono_now());
            state.goal->waiting_for_background = waiting;
            // Counter, active turn and held turn are set together so the state looks like turn 3
            // kept open between rounds.
            state.turn_counter = 3;
            state.active_turn = 3;
            state.held_turn.emplace();
        };
        ScriptedRuntime runtime(std::move(options));
        runtime.send_unanswered(command::SetGoalRoundCap{0, 1, 50});  // publishes the goal, which is saved
        (void)turn_checks::settled_phase(runtime);
        // Proves an active record was saved before the exit, so an inactive one later can only
        // come from the exit. The queue is then emptied, which keeps the goal record published by
        // the round cap out of the counts below.
        ASSERT_TRUE(session.saved().active);
        (void)runtime.queued_events();

        runtime.send_unanswered(command::Release{runtime.generation()});
        // Waiting for the end comes before both reads; otherwise the event queue and the saved
        // record could be inspected while the runtime is still shutting down.
        ASSERT_NE(runtime.wait_ended().state, kLifecycleRunning);
        const std::vector<GoalProgress> published = glc::goal_records(runtime.queued_events());
        const GoalProgress saved = session.saved();
        if (waiting) {
            ASSERT_EQ(published.size(), 1U);
            EXPECT_EQ(published[0].phase, GoalPhase::Paused);
            EXPECT_EQ(saved.phase, GoalPhase::Paused);
            EXPECT_FALSE(saved.active);
            // The reason tells the user that the runtime has exited, that the goal is kept, and
            // that progress should be checked after resuming the session before continuing.
            EXPECT_EQ(saved.last_reason, std::string(kKeptAtExit));
        } else {
            EXPECT_TRUE(published.empty());
            EXPECT_EQ(saved.phase, GoalPhase::Pursuing) << "an active goal is saved as it is";
        }
    }
}

// Each value names how the runtime is made to fail: the event stream ends, an error is posted in
// one of two separate write slots, or the script refuses commands.
enum class Ending { StreamEnd, CompactionPersistence, SessionPersistence, SnapshotDelivery };

TEST(GoalEndings, EveryFatalStopEndsTheGoalAndTheLoopWithItsReasonAndClosesTheTurnOnce) {
    struct Case {
        const char* name;
        Ending ending;
        bool loop;
        const char* reason;
        std::string turn_failure;
    };
    const std::string disk = "disk full";
    // The goal or loop reason and the turn failure differ on purpose. A persistence error gives
    // the goal "ended: session persistence became uncertain", while the turn failure also carries
    // the posted cause, "disk full".
    const Case cases[] = {
        {"stream end, goal", Ending::StreamEnd, false, "ended: kernel event stream closed",
         "kernel event stream closed before snapshot terminal"},
        {"stream end, loop", Ending::StreamEnd, true, "ended: kernel event stream closed",
         "kernel event stream closed before snapshot terminal"},
        {"compaction persistence, goal", Ending::CompactionPersistence, false,
         "ended: compaction persistence became uncertain",
         "compaction persistence became uncertain; runtime stopped: " + disk},
        {"compaction persistence, loop", Ending::CompactionPersistence, true,
         "ended: compaction persistence became uncertain",
         "compaction persistence became uncertain; runtime stopped: " + disk},
        {"session persistence, goal", Ending::SessionPersistence, false, "ended: session persistence became uncertain",
         "session persistence became uncertain; runtime stopped: " + disk},
        {"snapshot delivery, loop", Ending::SnapshotDelivery, true, "ended: kernel snapshot command delivery failed",
         "kernel snapshot command delivery failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Shared with the runtime state, so the test can see the runtime clear it. It starts true
        // in the loop cases.
        auto loop_flag = std::make_shared<std::atomic<bool>>(c.loop);
        std::shared_ptr<session_store::SessionWriteSlots> slots;
        // The first two end a turn held between rounds; the others fail a running turn at its end.
        const bool held = c.ending == Ending::StreamEnd || c.ending == Ending::CompactionPersistence;
        ScriptedRuntimeOptions options;
        // The start is deferred so that the failure is fully set up before the runtime handles its
        // first event.
        options.deferred_start = true;
        options.prepare = [&](RuntimeState& state) {
            // Keeps a handle on the write slots for the switch below, which posts errors into them
            // before start(); prepare must therefore have run by then.
            slots = state.parts->session.write_slots;
            state.loop_active = loop_flag;
            if (c.loop) {
                state.loop.emplace();
                state.loop->id = 1;
                state.loop->prompt = "poll CI";
                state.loop->active = true;
            } else {
                state.goal = goal::new_state(1, "ship it", 0, 0, state.clock->mono_now());
            }
            if (!held) return;
            state.turn_counter = 3;
            state.active_turn = 3;
            state.held_turn.emplace();
        };
        ScriptedRuntime runtime(std::move(options));
        switch (c.ending) {
            case Ending::StreamEnd: runtime.script->end(); break;
            case Ending::CompactionPersistence:
                // The expected texts come from this posted error; the event's own message,
                // "compaction stopped", appears in neither of them.
                slots->persistence_error.post(disk);
                runtime.script->push(fe::CompactionStopped{std::nullopt, "compaction stopped"});
                break;
            case Ending::SessionPersistence:
                // This slot is separate from persistence_error above. The turn itself finishes
                // normally, so the failure comes from the posted error alone.
                slots->failure.post(disk);
                runtime.script->push(fe::TurnStarted{1});
                runtime.script->push(fe::TurnFinished{kernel::StopReason::Stopped, 1, std::nullopt});
                break;
            case Ending::SnapshotDelivery:
                runtime.script->push(fe::TurnStarted{1});
                runtime.script->push(fe::TurnFinished{kernel::StopReason::Stopped, 1, std::nullopt});
                // The turn's events still arrive, but commands sent to the kernel fail, which is
                // what breaks the snapshot at the end of the turn.
                runtime.script->refuse_commands();
                break;
        }
        runtime.start();

        // Reads up to the first turn end and then adds whatever is still queued, so a second turn
        // end or a late goal record would show up in the order check.
        std::vector<LiveEvent> events = runtime.events_through(live_event_tag(LiveEvent(live::TurnEnded{})));
        for (LiveEvent& later : runtime.queued_events()) events.push_back(std::move(later));
        const std::string kind = c.loop ? "loop" : "goal";
        EXPECT_EQ(glc::progress_order(events), (std::vector<std::string>{kind, "end"}))
            << "the ending is published before the turn closes, and the turn closes once";
        if (c.loop) {
            const auto loops = glc::loop_records(events);
            ASSERT_EQ(loops.size(), 1U);
            ASSERT_FALSE(loops[0].lines.empty());
            EXPECT_EQ(loops[0].lines.back(), c.reason);
            EXPECT_EQ(loops[0].active, 0);
        } else {
            const auto goals = glc::goal_records(events);
            ASSERT_EQ(goals.size(), 1U);
            EXPECT_EQ(goals[0].terminal, GoalOutcome::Failed);
            EXPECT_EQ(goals[0].last_reason, c.reason);
        }
        EXPECT_FALSE(loop_flag->load());
        // Points into the events vector, which must not grow from here on.
        const live::TurnEnded* ended = nullptr;
        for (const LiveEvent& event : events)
            if (const auto* end = std::get_if<live::TurnEnded>(&event)) ended = end;
        ASSERT_TRUE(ended);
        EXPECT_EQ(ended->failure, c.turn_failure);
        // The code is ProviderError even where the script finished the turn with Stopped: the
        // fatal stop overrides the kernel's own stop reason.
        EXPECT_EQ(ended->code, kEndingProviderError);
        // Held cases close the planted turn 3; the others close turn 1, the one the script
        // started.
        EXPECT_EQ(ended->turn, held ? 3U : 1U);
    }
}

}  // namespace
}  // namespace quorvel::coding::runtime
