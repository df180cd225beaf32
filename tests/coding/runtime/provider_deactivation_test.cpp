// Taking the provider away from a running runtime through its handle: the generic stop, the live
// tree's interrupt-and-snapshot stop with its 5 s bound, repeats, and a stop whose writes could not
// be proven.
#include "coding/runtime/provider_deactivation.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <nlohmann/json.hpp>

#include "coding/runtime/agent_stop.hpp"
#include "coding/runtime/person_requests.hpp"
#include "coding/runtime/runtime_task.hpp"
#include "coding/runtime/runtime_state.hpp"
#include "coding/session_store/notice_slot.hpp"
#include "coding/team/team_manager.hpp"
#include "support/scripted_runtime.hpp"

namespace quorvel::coding::runtime {
namespace {

namespace fe = harness::frontend;
using quorvel::testing::ScriptedRuntime;
using quorvel::testing::ScriptedRuntimeOptions;

// The defaults describe the generic stop with sound persistence. A test turns on the live tree, a
// failed write, or both.
struct DeactivationSetup {
    bool live_tree = false;
    std::optional<std::string> persistence_failure;
};

ScriptedRuntimeOptions deactivation_runtime(DeactivationSetup setup) {
    ScriptedRuntimeOptions options;
    options.prepare = [setup](RuntimeState& state) {
        // A tree whose agent the engine is; nothing in it is mounted, and without a session
        // there is nothing to retune.
        if (setup.live_tree) state.app = std::make_shared<plexus::App>();
        // The failure is posted while the state is being prepared, before the runtime handles any
        // command, so the stop finds it already there.
        if (setup.persistence_failure) {
            state.parts->session.write_slots = std::make_shared<session_store::SessionWriteSlots>();
            state.parts->session.write_slots->failure.post(*setup.persistence_failure);
        }
    };
    return options;
}

// Folds the two layers of result into one: no reply at all becomes `unavailable`, otherwise the
// runtime's own answer is returned, which on success is the new generation.
RuntimeAnswer<std::uint64_t> deactivate(ScriptedRuntime& runtime, std::uint64_t generation,
                                        ProviderUnavailableReason reason) {
    auto answer = runtime.ask<std::uint64_t>(
        [&](auto reply) { return command::DeactivateProvider{generation, reason, std::move(reply)}; });
    if (!answer) return RuntimeError::unavailable();
    return std::move(*answer);
}

// Keeps the provider events in their order and drops the rest, so tests can count them whatever
// else was published.
std::vector<live::ProviderStatus> provider_statuses(const std::vector<LiveEvent>& events) {
    std::vector<live::ProviderStatus> out;
    for (const LiveEvent& event : events)
        if (const auto* status = std::get_if<live::ProviderStatus>(&event)) out.push_back(*status);
    return out;
}

TEST(ProviderDeactivation, TwiceWithOneReasonMovesTheGenerationOnceThenAnotherReasonAgain) {
    ScriptedRuntime runtime(deactivation_runtime({}));
    const auto signed_out = ProviderUnavailableReason::AuthenticationRequired;

    // The generation passed in must be the current one. Success returns the generation after the
    // stop, so 0 gives 1.
    auto first = deactivate(runtime, 0, signed_out);
    ASSERT_TRUE(first) << first.error().text();
    EXPECT_EQ(*first, 1U);
    EXPECT_EQ(runtime.generation(), 1U);
    EXPECT_EQ(runtime.phase(), RuntimePhase::ProviderUnavailable);
    // The handle stores the reason shifted by one so that 0 can mean the provider is not marked
    // unavailable. This reason is 1 and reads as 2; the published event below carries the
    // unshifted value.
    EXPECT_EQ(runtime.handle->provider_state(), 2U) << "the reason plus one";
    // Commands are compared by their index in the variant, which checks kind and order without
    // looking at their contents.
    EXPECT_EQ(runtime.script->command_numbers(), std::vector<std::size_t>{EngineCommand(fe::Close{}).index()})
        << "without a live tree the agent is closed";
    auto statuses = provider_statuses(runtime.queued_events());
    ASSERT_EQ(statuses.size(), 1U);
    EXPECT_EQ(statuses[0].flag, 0U);
    EXPECT_EQ(statuses[0].reason, static_cast<std::uint8_t>(signed_out));

    // The generation of the first stop and the same reason: the call succeeds and returns 1 again,
    // without a new generation or a new event.
    auto repeat = deactivate(runtime, 1, signed_out);
    ASSERT_TRUE(repeat);
    EXPECT_EQ(*repeat, 1U);
    EXPECT_EQ(runtime.generation(), 1U);
    EXPECT_TRUE(provider_statuses(runtime.queued_events()).empty()) << "a repeat publishes nothing";

    // A different reason is a real change even though the provider is already gone, so the
    // generation moves to 2 and the handle reports the new reason.
    auto other = deactivate(runtime, 1, ProviderUnavailableReason::UnsupportedBuild);
    ASSERT_TRUE(other);
    EXPECT_EQ(*other, 2U);
    EXPECT_EQ(runtime.phase(), RuntimePhase::ProviderUnavailable);
    EXPECT_EQ(runtime.handle->provider_unavailable(), ProviderUnavailableReason::UnsupportedBuild);

    // Generation 1 is out of date by now. The request is refused as `Busy` and leaves the
    // generation at 2.
    auto stale = deactivate(runtime, 1, signed_out);
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error().kind(), RuntimeError::Kind::Busy);
    EXPECT_EQ(runtime.generation(), 2U);
}

TEST(ProviderDeactivation, LiveTreeInterruptsAndTakesTheSnapshot) {
    ScriptedRuntime runtime(deactivation_runtime({true, std::nullopt}));
    // The script replies to the snapshot command alone. The interrupt gets no reaction, and the
    // stop still completes.
    runtime.script->react = [](const EngineCommand& command, quorvel::testing::EngineScript& script) {
        if (!std::holds_alternative<fe::Transcript>(command)) return;
        fe::TranscriptSnapshot snapshot;
        snapshot.transcript.messages.push_back(kernel::Message{});
        script.push(std::move(snapshot));
    };
    auto answer = deactivate(runtime, 0, ProviderUnavailableReason::NotConfigured);
    ASSERT_TRUE(answer) << answer.error().text();
    EXPECT_EQ(*answer, 1U);
    EXPECT_EQ(runtime.script->command_numbers(),
              (std::vector<std::size_t>{EngineCommand(fe::Interrupt{}).index(), EngineCommand(fe::Transcript{}).index()}))
        << "the turn is cancelled, then the snapshot asked for; the tree's agent is not closed";
    auto statuses = provider_statuses(runtime.queued_events());
    ASSERT_EQ(statuses.size(), 1U);
    EXPECT_EQ(statuses[0].flag, 0U) << "the snapshot came in time";
    EXPECT_EQ(runtime.handle->provider_state(), 1U);
}

TEST(ProviderDeactivation, ASnapshotThatNeverComesIsGivenUpAfterFiveVirtualSeconds) {
    ScriptedRuntime runtime(deactivation_runtime({true, std::nullopt}));
    // `deactivate` blocks this thread until the reply, so another one has to move the clock. It
    // waits for two commands, the interrupt and the snapshot request, because time advanced before
    // the runtime is waiting for the snapshot would not count against that wait.
    std::thread advancer([&] {
        if (runtime.wait_for_engine_commands(2)) runtime.clock.advance(kAgentStopGrace);
    });
    auto answer = deactivate(runtime, 0, ProviderUnavailableReason::AuthenticationRequired);
    // Joined before the first `ASSERT`, which returns on failure: destroying a thread that is
    // still joinable would end the whole process.
    advancer.join();
    ASSERT_TRUE(answer) << answer.error().text();
    EXPECT_EQ(*answer, 1U);
    EXPECT_EQ(runtime.phase(), RuntimePhase::ProviderUnavailable);
    auto statuses = provider_statuses(runtime.queued_events());
    ASSERT_EQ(statuses.size(), 1U);
    // A missing snapshot does not fail the stop. The generation and phase change as usual, and the
    // flag is what tells the front end that the wait ran out.
    EXPECT_EQ(statuses[0].flag, 1U) << "the stop timed out";
}

TEST(ProviderDeactivation, AStopWhoseWritesCouldNotBeProvenStopsTheRuntimeOnEitherPath) {
    for (const bool live_tree : {false, true}) {
        SCOPED_TRACE(live_tree ? "live tree" : "generic");
        // The engine behaves normally on both paths, so the posted failure is the one thing that
        // can turn the stop into an error.
        ScriptedRuntime runtime(deactivation_runtime({live_tree, std::string("disk full")}));
        runtime.script->react = [](const EngineCommand& command, quorvel::testing::EngineScript& script) {
            if (std::holds_alternative<fe::Transcript>(command)) script.push(fe::TranscriptSnapshot{});
        };
        auto answer = deactivate(runtime, 0, ProviderUnavailableReason::AuthenticationRequired);
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error().kind(), RuntimeError::Kind::ReconfigureFailed);
        // The posted text is appended to the runtime's own message, so the cause stays readable.
        EXPECT_EQ(answer.error().text(),
                  "session persistence became uncertain while stopping the current agent; runtime stopped: disk full");
        EXPECT_EQ(runtime.phase(), RuntimePhase::Stopped);
        // Unlike a normal stop, the generation does not move and the phase is `Stopped`, not
        // `ProviderUnavailable`.
        EXPECT_EQ(runtime.generation(), 0U);
        EXPECT_EQ(runtime.handle->provider_state(), 0U) << "the provider is not marked unavailable";
    }
}

// What the members saw: whether the lead's turn had been touched when they were asked to stop.
struct MemberWatch {
    // The flags are atomic because the test thread and its two helper threads share them.
    std::atomic<bool> asked_before_the_lead = false;
    std::atomic<bool> obeyed = false;
    std::atomic<bool> done = false;
};

// Plays the member that obeys: once marked cancelling it reports its own end.
void obey_cancellation(team::TeamManager& manager, quorvel::testing::EngineScript& script, MemberWatch& watch) {
    // Polls until the member is marked as cancelling. `done` ends the loop if that never happens,
    // so the join in the test cannot hang.
    while (!watch.done) {
        for (const team::TeamMember& member : manager.members()) {
            if (member.id != "obeys" || member.state != team::kMemberCancelling) continue;
            // Must be read before `finish`. Once the member has reported its end the stop may go
            // on to the lead's turn, and the command list would no longer show what had been sent
            // at this moment.
            watch.asked_before_the_lead = script.commands().empty();
            manager.finish("obeys", team::kMemberFinished, "cancelled", "stopped by its lead");
            // Set last, as it lets the clock start moving; by then the member's own report is
            // already recorded.
            watch.obeyed = true;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

TEST(ProviderDeactivation, LiveTreeAbortsTheSuggestionTaskAndStopsMembersBeforeTheTurn) {
    // The tokens are handed over by copy and checked through these originals, so the copies share
    // one cancelled state.
    const async::CancelToken suggestion;
    const async::CancelToken stuck_task;
    auto manager = std::make_shared<team::TeamManager>(std::chrono::seconds(2), 8);
    // Three kinds of member: one that reports its end when asked, one that never does and has a
    // task to cancel, and one that had finished before the stop.
    manager->add(team::TeamMember("obeys"));
    team::TeamMember stuck("stuck");
    stuck.task = stuck_task;
    manager->add(std::move(stuck));
    team::TeamMember ended("ended");
    ended.state = team::kMemberFinished;
    ended.status = "done";
    manager->add(std::move(ended));

    ScriptedRuntimeOptions options = deactivation_runtime({true, std::nullopt});
    // The earlier hook is copied into the new one and called first. Replacing it outright would
    // lose the live tree it sets up, and the stop would take the generic path.
    options.prepare = [prepare = options.prepare, suggestion, manager](RuntimeState& state) {
        prepare(state);
        state.suggestion_task = suggestion;
        state.team_manager = manager;
    };
    ScriptedRuntime runtime(std::move(options));
    runtime.script->react = [](const EngineCommand& command, quorvel::testing::EngineScript& script) {
        if (std::holds_alternative<fe::Transcript>(command)) script.push(fe::TranscriptSnapshot{});
    };
    MemberWatch watch;
    std::thread member([&] { obey_cancellation(*manager, *runtime.script, watch); });
    // The member that never ends is given up once its grace has passed on the runtime's clock.
    std::thread advancer([&] {
        while (!watch.done && !watch.obeyed) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // Time moves in steps of 500 ms with a short real pause between them, so the runtime can
        // react to each. It stops as soon as the stuck member's task is cancelled, so the clock is
        // not driven on into the later wait for the snapshot.
        while (!watch.done && !stuck_task.is_cancelled()) {
            runtime.clock.advance(std::chrono::milliseconds(500));
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    auto answer = deactivate(runtime, 0, ProviderUnavailableReason::AuthenticationRequired);
    // Releases both helper threads whatever the answer was. They are joined before the assertions,
    // which may return early.
    watch.done = true;
    member.join();
    advancer.join();

    ASSERT_TRUE(answer) << answer.error().text();
    EXPECT_EQ(*answer, 1U);
    EXPECT_TRUE(suggestion.is_cancelled()) << "the next-prompt suggestion is aborted";
    EXPECT_TRUE(watch.asked_before_the_lead) << "members stop before the lead's turn is cancelled";
    EXPECT_TRUE(stuck_task.is_cancelled());
    // The members come back in the order they were added: obeying, stuck, ended.
    const auto members = manager->members();
    ASSERT_EQ(members.size(), 3U);
    EXPECT_EQ(members[0].status, "cancelled") << "an obeying member keeps its own report";
    EXPECT_EQ(members[1].state, team::kMemberFinished);
    // A member given up on did not report anything itself, so its status and reason are filled in
    // by the stop.
    EXPECT_EQ(members[1].status, team::kStoppedStatus);
    EXPECT_EQ(members[1].reason, team::kAbortedAfterGrace);
    EXPECT_EQ(members[2].status, "done") << "a finished member is left alone";
    EXPECT_EQ(runtime.script->command_numbers(),
              (std::vector<std::size_t>{EngineCommand(fe::Interrupt{}).index(), EngineCommand(fe::Transcript{}).index()}));
}

// A turn running when the provider is taken away is cancelled like any other open work and its
// end reaches the front end; otherwise the screen would show a turn that never ends.
TEST(ProviderDeactivation, ATurnRunningAtDeactivationIsCancelledAndItsEndPublished) {
    for (const bool live_tree : {false, true}) {
        SCOPED_TRACE(live_tree ? "live tree" : "generic");
        ScriptedRuntime runtime(deactivation_runtime({live_tree, std::nullopt}));
        // The prompt opens two pieces of work, turn 1 and question 41, so the stop meets a running
        // turn that is also waiting for the person. Note that this script never reports the end of
        // a turn.
        runtime.script->react = [](const EngineCommand& command, quorvel::testing::EngineScript& script) {
            if (std::holds_alternative<fe::Prompt>(command)) {
                script.push(fe::TurnStarted{1});
                nlohmann::ordered_json payload{{"question", "Which database?"}, {"header", "Q"}, {"mode", "text"}};
                script.push(fe::Request{std::string(kQuestionKind), config::OrderedJsonValue(std::move(payload)), 41});
            }
            if (std::holds_alternative<fe::Transcript>(command)) script.push(fe::TranscriptSnapshot{});
        };
        auto delivered = runtime.ask<DeliverReceipt>([](auto reply) {
            return command::Deliver{0, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                    std::string("set up storage"), {}, std::move(reply)};
        });
        ASSERT_TRUE(delivered && *delivered);
        (void)runtime.events_through(8);  // the question is shown

        auto answer = deactivate(runtime, 0, ProviderUnavailableReason::AuthenticationRequired);
        ASSERT_TRUE(answer) << answer.error().text();
        // The part common to both paths. `Prompt` is the delivered input, `Answer` closes the
        // question, and `Interrupt` cancels the turn, in that order.
        std::vector<std::size_t> expected{EngineCommand(fe::Prompt{}).index(), EngineCommand(fe::Answer{}).index(),
                                          EngineCommand(fe::Interrupt{}).index()};
        // The live tree's own stop cancels again and then asks for the snapshot; the other closes the agent.
        if (live_tree) {
            // This second interrupt is why the live tree's list is one longer: five commands
            // against the generic path's four.
            expected.push_back(EngineCommand(fe::Interrupt{}).index());
            expected.push_back(EngineCommand(fe::Transcript{}).index());
        } else {
            expected.push_back(EngineCommand(fe::Close{}).index());
        }
        EXPECT_EQ(runtime.script->command_numbers(), expected)
            << "the question is withdrawn and the running turn cancelled before the agent stops";
        // Collects all the turn ends instead of looking for one, so that a second end for the same
        // turn would be noticed. The script pushed none, and the one expected carries `Cancelled`.
        std::vector<live::TurnEnded> ends;
        for (const LiveEvent& event : runtime.queued_events())
            if (const auto* ended = std::get_if<live::TurnEnded>(&event)) ends.push_back(*ended);
        ASSERT_EQ(ends.size(), 1U);
        EXPECT_EQ(ends[0].turn, 1U);
        EXPECT_EQ(ends[0].code, static_cast<std::uint8_t>(kernel::StopReason::Cancelled));
        EXPECT_EQ(runtime.phase(), RuntimePhase::ProviderUnavailable);
    }
}

}  // namespace
}  // namespace quorvel::coding::runtime
