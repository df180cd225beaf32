// Loop rounds through the runtime task: scheduled wake-ups, the round end, the loop timer's
// wake-up, the round limit and a round that cannot be delivered.
#include "coding/runtime/loop_continuation_steps.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>

#include "coding/runtime/runtime_state.hpp"
#include "support/recording_clock.hpp"
#include "support/scripted_runtime.hpp"
#include "turn_checks.hpp"

namespace quorvel::coding::runtime {
namespace {

namespace fe = harness::frontend;
using quorvel::testing::ScriptedRuntime;
using quorvel::testing::ScriptedRuntimeOptions;

// A runtime whose engine starts a turn for every prompt and answers every snapshot command; the
// test ends each round. The loop timers sleep on a clock that records the wait and returns at once.
class LoopRig {
public:
    // The options need loop_active and clock, so both must be declared above `runtime`: members
    // are built in the order of their declaration, not in the order written here.
    explicit LoopRig(std::uint32_t round_limit = 0) : runtime(options(round_limit, loop_active, clock)) {
        // The callback holds a pointer to this rig, so the rig has to stay where it was built.
        runtime.script->react = [this](const EngineCommand& command, quorvel::testing::EngineScript& script) {
            // A round can reach the engine in either form, since notes from background jobs turn a
            // plain prompt into one with an origin. Both have to count as a started round.
            if (std::holds_alternative<fe::Prompt>(command) || std::holds_alternative<fe::PromptWithOrigin>(command)) {
                // The event is pushed before the counter goes up. Once wait_for_rounds returns,
                // the turn start is already in the script and a test can push the turn's end
                // behind it.
                script.push(fe::TurnStarted{1});
                turns_started.fetch_add(1);
            } else if (std::holds_alternative<fe::Transcript>(command)) {
                fe::TranscriptSnapshot snapshot;
                snapshot.transcript.messages.resize(1);
                snapshot.transcript.messages[0].text = "round done";
                script.push(std::move(snapshot));
                // The refusal starts only after the snapshot has been pushed. The round end still
                // gets its transcript, and the next prompt is the command that fails.
                if (refuse_after_snapshot) script.refuse_commands();
            }
        };
    }

    // With no interval the loop is paced by the model's wake-up requests; with one, it waits that
    // many seconds after each round.
    bool start_loop(std::string prompt, std::optional<std::uint32_t> interval) {
        auto sender = std::make_shared<RuntimeCommandSender>(runtime.handle->commands);
        auto answer = runtime.ask<void>([&](auto reply) {
            return command::StartLoop{runtime.generation(), sender, std::move(prompt), interval, std::move(reply)};
        });
        // False covers both a missing reply and a refusal.
        return answer && *answer;
    }
    // What the wake-up tool sends when the model calls it.
    void schedule(WakeupRequest request) { (void)runtime.wakeups->try_send(std::move(request)); }
    // The engine script only starts turns, so nothing moves past a round until the test calls
    // this.
    void end_round(kernel::StopReason reason) { runtime.script->push(fe::TurnFinished{reason, 1, std::nullopt}); }

    // The prompts the engine got, in order.
    std::vector<std::string> prompts() const {
        std::vector<std::string> texts;
        for (const auto& command : runtime.script->commands()) {
            if (const auto* plain = std::get_if<fe::Prompt>(&command)) texts.push_back(plain->text);
            if (const auto* noted = std::get_if<fe::PromptWithOrigin>(&command)) texts.push_back(noted->text);
        }
        return texts;
    }
    // Waits until `count` rounds have started in the engine; false when they never did.
    bool wait_for_rounds(int count) {
        // The deadline turns a round that never starts into a failed assertion instead of a test
        // that hangs.
        const auto give_up = std::chrono::steady_clock::now() + quorvel::testing::kRuntimeTestPatience;
        while (turns_started.load() < count) {
            if (std::chrono::steady_clock::now() > give_up) return false;
            runtime.runtime.block_on(async::sleep_for(std::chrono::milliseconds(2)));
        }
        return true;
    }
    // The waits the loop timers slept, in seconds.
    std::vector<long> timer_waits() const {
        std::vector<long> waits;
        // The recorded sleeps are in milliseconds, so 120000 gives 120, the number the test passed
        // as the delay.
        for (auto slept : clock.sleeps()) waits.push_back(static_cast<long>(slept.count() / 1000));
        return waits;
    }
    // Everything published so far, once the task has taken all that was sent before.
    std::vector<LiveEvent> settled_events() {
        // Settling comes first: reading the queue before the task has caught up would miss events.
        // The events are taken out of the queue, so each call returns only what is new since the
        // last one.
        phase = turn_checks::settled_phase(runtime);
        return runtime.queued_events();
    }
    // Everything published up to the next turn end, and the phase the runtime settled in after it.
    std::vector<LiveEvent> events_through_turn_end() {
        std::vector<LiveEvent> seen;
        while (auto event = runtime.next_event()) {
            // Has to be worked out before the event is moved into the list on the next line.
            const bool ended = std::holds_alternative<live::TurnEnded>(*event);
            seen.push_back(std::move(*event));
            if (ended) break;
        }
        // Adds what the task published after the turn end and also updates `phase`, which a test
        // reads next.
        for (auto& event : settled_events()) seen.push_back(std::move(event));
        return seen;
    }

    // The runtime state keeps a plain pointer to this clock. Declared before `runtime`, it is also
    // destroyed after it.
    quorvel::testing::RecordingClock clock{/*sleeps_advance=*/true};
    std::shared_ptr<std::atomic<bool>> loop_active = std::make_shared<std::atomic<bool>>(false);
    std::atomic<int> turns_started{0};
    std::atomic<bool> refuse_after_snapshot{false};
    ScriptedRuntime runtime;
    // Only settled_events writes this, so it is out of date until that or events_through_turn_end
    // has run.
    RuntimePhase phase = RuntimePhase::Idle;

private:
    // Static because it runs while the rig's members are still being built; what it needs is
    // handed in and it cannot reach a member that does not exist yet.
    static ScriptedRuntimeOptions options(std::uint32_t round_limit, std::shared_ptr<std::atomic<bool>> flag,
                                          Clock& clock) {
        ScriptedRuntimeOptions o;
        // The flag is captured as a shared pointer and so kept alive by the lambda, but the clock
        // only by reference.
        o.prepare = [round_limit, flag, &clock](RuntimeState& state) {
            state.config.settings.loop_max_rounds = round_limit;
            state.loop_active = flag;
            state.clock = &clock;
        };
        return o;
    }
};

std::vector<live::LoopProgress> published_loop_progress(const std::vector<LiveEvent>& events) {
    std::vector<live::LoopProgress> out;
    for (const auto& event : events)
        if (const auto* progress = std::get_if<live::LoopProgress>(&event)) out.push_back(*progress);
    return out;
}

std::vector<live::TurnEnded> published_turn_ends(const std::vector<LiveEvent>& events) {
    std::vector<live::TurnEnded> out;
    for (const auto& event : events)
        if (const auto* ended = std::get_if<live::TurnEnded>(&event)) out.push_back(*ended);
    return out;
}

std::vector<std::string> loop_status_texts(const std::vector<live::LoopProgress>& progress) {
    std::vector<std::string> texts;
    // A record without lines gives an empty string and is not skipped, so the texts stay matched
    // to the records. The record of a loop's start shows up as "".
    for (const auto& p : progress) texts.push_back(p.lines.empty() ? std::string() : p.lines.back());
    return texts;
}

TEST(LoopContinuation, AModelPacedLoopTakesTheLastWakeupOfARoundAndCompletesWhenNoneIsScheduled) {
    LoopRig rig;
    ASSERT_TRUE(rig.start_loop("watch the CI run", std::nullopt));
    ASSERT_TRUE(rig.wait_for_rounds(1));
    EXPECT_TRUE(rig.loop_active->load()) << "the wake-up tool works during the loop's turn";

    // Both requests come within one round. Each is published as scheduled, but only the last is
    // acted on, so the timer sleeps once for 120 seconds and never for 300.
    rig.schedule(WakeupRequest{"first idea", "soon", 300});
    rig.schedule(WakeupRequest{"look at CI again", "CI still running", 120});
    rig.end_round(kernel::StopReason::Stopped);
    ASSERT_TRUE(rig.wait_for_rounds(2));
    EXPECT_EQ(rig.prompts(), (std::vector<std::string>{"watch the CI run", "look at CI again"}));
    EXPECT_EQ(rig.timer_waits(), std::vector<long>{120}) << "the second request replaced the first";
    auto events = rig.settled_events();
    EXPECT_TRUE(published_turn_ends(events).empty()) << "the next round continues the run";
    auto progress = published_loop_progress(events);
    ASSERT_FALSE(progress.empty());
    // The four records are the start, the two requests, and the wake-up that began the second
    // round, which shows the reason of the request that won.
    EXPECT_EQ(loop_status_texts(progress),
              (std::vector<std::string>{"", "scheduled in 300s: soon", "scheduled in 120s: CI still running",
                                        "CI still running"}));
    // Two prompts were sent but one round is counted: the count rises at the wake-up, not at the
    // start.
    EXPECT_EQ(progress.back().rounds, 1U);
    EXPECT_EQ(progress.back().active, 1);

    rig.end_round(kernel::StopReason::Stopped);  // the model scheduled nothing
    events = rig.events_through_turn_end();
    progress = published_loop_progress(events);
    // The earlier records were already taken from the queue, so the closing record stands alone
    // here.
    ASSERT_EQ(progress.size(), 1U);
    EXPECT_EQ(loop_status_texts(progress).back(), "completed");
    EXPECT_EQ(progress.back().active, 0);
    const auto ends = published_turn_ends(events);
    ASSERT_EQ(ends.size(), 1U);
    EXPECT_EQ(ends[0].code, 0);
    EXPECT_EQ(rig.phase, RuntimePhase::Idle);
    EXPECT_FALSE(rig.loop_active->load()) << "the wake-up tool refuses once the loop is gone";

    // A request without a loop is dropped: it neither shows nor starts a round.
    rig.schedule(WakeupRequest{"late", "too late", 60});
    EXPECT_TRUE(published_loop_progress(rig.settled_events()).empty());
    // Both counts are the same as before the late request: one timer wait and two prompts.
    EXPECT_EQ(rig.timer_waits().size(), 1U);
    EXPECT_EQ(rig.prompts().size(), 2U);
}

TEST(LoopContinuation, TheRoundLimitEndsTheLoopAtTheWakeupAfterTheLastRound) {
    // In each case the test ends one round more than a set limit allows to be counted, because the
    // first prompt is not counted.
    struct Case {
        std::uint32_t limit;
        int round_ends;  // rounds the test lets end
        bool ends;       // the wake-up after the last of them ended the loop
        std::uint32_t rounds_done;
    };
    // With limit 3 the engine gets the first prompt and three woken rounds. The fourth end starts
    // a timer as usual, and its wake-up finds 3 rounds done and ends the loop. Limit 0 means no
    // limit, so five ends lead to five more rounds.
    for (const Case& c : {Case{3, 4, true, 3}, Case{1, 2, true, 1}, Case{0, 5, false, 5}}) {
        SCOPED_TRACE(c.limit);
        LoopRig rig(c.limit);
        ASSERT_TRUE(rig.start_loop("tidy the imports", 60));
        for (int round = 1; round <= c.round_ends; ++round) {
            // The end of a round may only be pushed once the round runs; pushed early, it would
            // belong to the one before.
            ASSERT_TRUE(rig.wait_for_rounds(round));
            rig.end_round(kernel::StopReason::Stopped);
        }
        // Waiting for the sixth prompt makes sure that the fifth wake-up has been handled, so the
        // count below is already 5.
        if (!c.ends) ASSERT_TRUE(rig.wait_for_rounds(c.round_ends + 1));
        const auto events = c.ends ? rig.events_through_turn_end() : rig.settled_events();
        const auto progress = published_loop_progress(events);
        ASSERT_FALSE(progress.empty());
        EXPECT_EQ(progress.back().rounds, c.rounds_done);
        // One wait for each ended round, the last one included: the limit is checked when the
        // timer wakes the loop, not when the round ends.
        EXPECT_EQ(rig.timer_waits(), std::vector<long>(static_cast<std::size_t>(c.round_ends), 60));
        const auto ends = published_turn_ends(events);
        if (c.ends) {
            EXPECT_EQ(rig.prompts().size(), static_cast<std::size_t>(c.round_ends)) << "no round after the limit";
            EXPECT_EQ(loop_status_texts(progress).back(), "round limit");
            EXPECT_EQ(progress.back().active, 0);
            ASSERT_EQ(ends.size(), 1U);
            EXPECT_EQ(ends[0].code, static_cast<std::uint8_t>(kernel::StopReason::MaxRounds));
            EXPECT_EQ(rig.phase, RuntimePhase::Idle);
            EXPECT_FALSE(rig.loop_active->load());
        } else {
            EXPECT_EQ(loop_status_texts(progress).back(), "on the cadence you set");
            EXPECT_EQ(progress.back().active, 1);
            // While the loop goes on, its turn is held from round to round and no turn end is
            // published.
            EXPECT_TRUE(ends.empty());
        }
        for (const std::string& prompt : rig.prompts()) EXPECT_EQ(prompt, "tidy the imports");
    }
}

TEST(LoopContinuation, ARoundThatDidNotEndNormallyEndsTheLoopWithItsReason) {
    LoopRig rig;
    ASSERT_TRUE(rig.start_loop("watch the CI run", std::nullopt));
    ASSERT_TRUE(rig.wait_for_rounds(1));
    // A wake-up is scheduled first, so the loop would go on if the runtime looked at the request
    // before the stop reason.
    rig.schedule(WakeupRequest{"again", "later", 120});
    rig.end_round(kernel::StopReason::Cancelled);
    const auto events = rig.events_through_turn_end();
    const auto progress = published_loop_progress(events);
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(loop_status_texts(progress).back(), "ended: Cancelled");
    EXPECT_EQ(progress.back().active, 0);
    const auto ends = published_turn_ends(events);
    ASSERT_EQ(ends.size(), 1U);
    // The turn end passes on the round's own stop reason, while a loop that simply completes ends
    // with code 0.
    EXPECT_EQ(ends[0].code, static_cast<std::uint8_t>(kernel::StopReason::Cancelled));
    EXPECT_TRUE(rig.timer_waits().empty()) << "the scheduled wake-up was dropped";
    EXPECT_FALSE(rig.loop_active->load());
}

TEST(LoopContinuation, ARoundThatCannotBeDeliveredStopsTheLoopAndTheRuntime) {
    LoopRig rig;
    ASSERT_TRUE(rig.start_loop("tidy the imports", 60));
    ASSERT_TRUE(rig.wait_for_rounds(1));
    // Set after the first round has started, so its prompt still gets through and the failure hits
    // the second one.
    rig.refuse_after_snapshot = true;
    rig.end_round(kernel::StopReason::Stopped);
    const auto events = rig.events_through_turn_end();
    const auto progress = published_loop_progress(events);
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(loop_status_texts(progress).back(), "continuation dispatch failed");
    EXPECT_EQ(progress.back().active, 0);
    // The round is counted although its prompt was never delivered: the count goes up before the
    // engine refuses.
    EXPECT_EQ(progress.back().rounds, 1U);
    // The reason is published twice, as the loop's last status and as a notice for the user, so
    // both are checked.
    bool noticed = false;
    for (const auto& event : events)
        if (const auto* notice = std::get_if<live::Notice>(&event))
            noticed = noticed || notice->text == "loop stopped: continuation dispatch failed";
    EXPECT_TRUE(noticed);
    const auto ends = published_turn_ends(events);
    ASSERT_EQ(ends.size(), 1U);
    // The held turn still has to end, or a front end would wait for it for ever. It ends as a
    // provider error and the runtime stops.
    EXPECT_EQ(ends[0].code, static_cast<std::uint8_t>(kernel::StopReason::ProviderError));
    EXPECT_EQ(rig.phase, RuntimePhase::Stopped);
    EXPECT_FALSE(rig.loop_active->load());
}

// The wake-up's own checks and the notes, on the runtime's state directly: notes reach the state
// only from finished background jobs, which this skips.
struct WakeupBench {
    // The state takes over the runtime half of the channels and the handle half stays behind.
    // `channels` must therefore be declared before `state`.
    WakeupBench() : channels(new_runtime_channels()), state(std::move(channels.runtime), wakeup_receiver()) {
        state.engine = std::make_unique<quorvel::testing::ScriptedEngine>(script);
        state.parts.emplace();
        // Generation 4, loop id 9 and a held turn are the three things a wake-up has to match. The
        // tests below change one of them at a time.
        state.generation = 4;
        LoopController loop;
        loop.id = 9;
        loop.prompt = "p";
        loop.active = true;
        state.loop = std::move(loop);
        state.held_turn = HeldTurn{};
        state.active_turn = 2;
    }
    static async::Receiver<WakeupRequest> wakeup_receiver() {
        // Only the receiving half is kept and the sender goes at once, so no request can arrive
        // this way. The tests hand their wake-ups to take_loop_wakeup directly.
        return async::make_unbounded_channel<WakeupRequest>().second;
    }

    std::shared_ptr<quorvel::testing::EngineScript> script = std::make_shared<quorvel::testing::EngineScript>();
    RuntimeChannels channels;
    RuntimeState state;
};

TEST(LoopContinuation, AWakeupForAnotherGenerationOrLoopOrWithoutAHeldTurnIsDropped) {
    struct Case {
        const char* name;
        std::uint64_t generation;
        std::uint64_t loop_id;
        bool held;
    };
    // Each case differs from the bench in a single point, so a dropped wake-up can be put down to
    // that check alone: generation 3 for 4, loop 8 for 9, or no held turn.
    for (const Case& c : {Case{"older generation", 3, 9, true}, Case{"another loop", 4, 8, true},
                          Case{"no held turn", 4, 9, false}}) {
        SCOPED_TRACE(c.name);
        WakeupBench bench;
        if (!c.held) bench.state.held_turn.reset();
        loop_continuation::take_loop_wakeup(bench.state, LoopWakeup{c.generation, c.loop_id, "next", "why"});
        EXPECT_TRUE(bench.script->commands().empty());
        // The round count must stay at 0 too. Counting a dropped wake-up would use up the round
        // limit without a round being run.
        EXPECT_EQ(bench.state.loop->round, 0U);
    }
}

TEST(LoopContinuation, NotesThatArrivedDuringTheWaitGoWithTheNextRoundJoinedByABlankLine) {
    WakeupBench bench;
    // Two notes, because one alone would not show how they are joined.
    bench.state.pending_notes = {"job a finished", "job b finished"};
    loop_continuation::take_loop_wakeup(bench.state, LoopWakeup{4, 9, "next round", "why"});
    const auto commands = bench.script->commands();
    ASSERT_EQ(commands.size(), 1U);
    // With notes waiting, the round goes out in the form that has an origin. The prompt text stays
    // as it was and the notes travel beside it.
    const auto* sent = std::get_if<fe::PromptWithOrigin>(&commands[0]);
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->text, "next round");
    EXPECT_EQ(sent->origin, "job a finished\n\njob b finished");
    // The notes are taken out once they are sent, otherwise the following round would carry them
    // again.
    EXPECT_TRUE(bench.state.pending_notes.empty());
    EXPECT_FALSE(bench.state.held_turn) << "the new round continues the run";
    // The active turn is emptied together with the held one, leaving room for the turn the engine
    // starts for the new prompt.
    EXPECT_FALSE(bench.state.active_turn);
    EXPECT_EQ(bench.state.loop->round, 1U);
}

}  // namespace
}  // namespace quorvel::coding::runtime
