// Taking the provider away from a running runtime through its handle: the generic stop, the live
// tree's interrupt-and-snapshot stop with its 5 s bound, repeats, and a stop whose writes could not
// be proven.
#include "coding/runtime/provider_deactivation.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "coding/runtime/agent_stop.hpp"
#include "coding/runtime/runtime_state.hpp"
#include "coding/session_store/notice_slot.hpp"
#include "support/scripted_runtime.hpp"

namespace quorvel::coding::runtime {
namespace {

namespace fe = harness::frontend;
using quorvel::testing::ScriptedRuntime;
using quorvel::testing::ScriptedRuntimeOptions;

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
        if (setup.persistence_failure) {
            state.parts->session.write_slots = std::make_shared<session_store::SessionWriteSlots>();
            state.parts->session.write_slots->failure.post(*setup.persistence_failure);
        }
    };
    return options;
}

RuntimeAnswer<std::uint64_t> deactivate(ScriptedRuntime& runtime, std::uint64_t generation,
                                        ProviderUnavailableReason reason) {
    auto answer = runtime.ask<std::uint64_t>(
        [&](auto reply) { return command::DeactivateProvider{generation, reason, std::move(reply)}; });
    if (!answer) return RuntimeError::unavailable();
    return std::move(*answer);
}

std::vector<live::ProviderStatus> provider_statuses(const std::vector<LiveEvent>& events) {
    std::vector<live::ProviderStatus> out;
    for (const LiveEvent& event : events)
        if (const auto* status = std::get_if<live::ProviderStatus>(&event)) out.push_back(*status);
    return out;
}

TEST(ProviderDeactivation, TwiceWithOneReasonMovesTheGenerationOnceThenAnotherReasonAgain) {
    ScriptedRuntime runtime(deactivation_runtime({}));
    const auto signed_out = ProviderUnavailableReason::AuthenticationRequired;

    auto first = deactivate(runtime, 0, signed_out);
    ASSERT_TRUE(first) << first.error().text();
    EXPECT_EQ(*first, 1U);
    EXPECT_EQ(runtime.generation(), 1U);
    EXPECT_EQ(runtime.phase(), RuntimePhase::ProviderUnavailable);
    EXPECT_EQ(runtime.handle->provider_state(), 2U) << "the reason plus one";
    EXPECT_EQ(runtime.script->command_numbers(), std::vector<std::size_t>{EngineCommand(fe::Close{}).index()})
        << "without a live tree the agent is closed";
    auto statuses = provider_statuses(runtime.queued_events());
    ASSERT_EQ(statuses.size(), 1U);
    EXPECT_EQ(statuses[0].flag, 0U);
    EXPECT_EQ(statuses[0].reason, static_cast<std::uint8_t>(signed_out));

    auto repeat = deactivate(runtime, 1, signed_out);
    ASSERT_TRUE(repeat);
    EXPECT_EQ(*repeat, 1U);
    EXPECT_EQ(runtime.generation(), 1U);
    EXPECT_TRUE(provider_statuses(runtime.queued_events()).empty()) << "a repeat publishes nothing";

    auto other = deactivate(runtime, 1, ProviderUnavailableReason::UnsupportedBuild);
    ASSERT_TRUE(other);
    EXPECT_EQ(*other, 2U);
    EXPECT_EQ(runtime.phase(), RuntimePhase::ProviderUnavailable);
    EXPECT_EQ(runtime.handle->provider_unavailable(), ProviderUnavailableReason::UnsupportedBuild);

    auto stale = deactivate(runtime, 1, signed_out);
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error().kind(), RuntimeError::Kind::Busy);
    EXPECT_EQ(runtime.generation(), 2U);
}

TEST(ProviderDeactivation, LiveTreeInterruptsAndTakesTheSnapshot) {
    ScriptedRuntime runtime(deactivation_runtime({true, std::nullopt}));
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
    std::thread advancer([&] {
        if (runtime.wait_for_engine_commands(2)) runtime.clock.advance(kAgentStopGrace);
    });
    auto answer = deactivate(runtime, 0, ProviderUnavailableReason::AuthenticationRequired);
    advancer.join();
    ASSERT_TRUE(answer) << answer.error().text();
    EXPECT_EQ(*answer, 1U);
    EXPECT_EQ(runtime.phase(), RuntimePhase::ProviderUnavailable);
    auto statuses = provider_statuses(runtime.queued_events());
    ASSERT_EQ(statuses.size(), 1U);
    EXPECT_EQ(statuses[0].flag, 1U) << "the stop timed out";
}

TEST(ProviderDeactivation, AStopWhoseWritesCouldNotBeProvenStopsTheRuntimeOnEitherPath) {
    for (const bool live_tree : {false, true}) {
        SCOPED_TRACE(live_tree ? "live tree" : "generic");
        ScriptedRuntime runtime(deactivation_runtime({live_tree, std::string("disk full")}));
        runtime.script->react = [](const EngineCommand& command, quorvel::testing::EngineScript& script) {
            if (std::holds_alternative<fe::Transcript>(command)) script.push(fe::TranscriptSnapshot{});
        };
        auto answer = deactivate(runtime, 0, ProviderUnavailableReason::AuthenticationRequired);
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error().kind(), RuntimeError::Kind::ReconfigureFailed);
        EXPECT_EQ(answer.error().text(),
                  "session persistence became uncertain while stopping the current agent; runtime stopped: disk full");
        EXPECT_EQ(runtime.phase(), RuntimePhase::Stopped);
        EXPECT_EQ(runtime.generation(), 0U);
        EXPECT_EQ(runtime.handle->provider_state(), 0U) << "the provider is not marked unavailable";
    }
}

}  // namespace
}  // namespace quorvel::coding::runtime
