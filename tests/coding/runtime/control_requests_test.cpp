// The owner's control requests through the runtime's channels: quiesce and resume, stopping the
// agent, putting another engine under the runtime, and release; plus the keyed context request and
// the policy intervention answer that the person's commands send.
#include "coding/runtime/control_request.hpp"

#include <gtest/gtest.h>

#include "coding/runtime/runtime_task.hpp"
#include "support/scripted_runtime.hpp"

namespace quorvel::coding::runtime {
namespace {

using quorvel::testing::EngineScript;
using quorvel::testing::ScriptedEngine;
using quorvel::testing::ScriptedRuntime;
using quorvel::testing::ScriptedRuntimeOptions;
namespace fe = harness::frontend;

// Sends the request and waits until the runtime fired its completion.
bool send_control(ScriptedRuntime& runtime, ControlKind kind, std::unique_ptr<Engine> engine = nullptr) {
    auto [done, fired] = async::make_oneshot<bool>();
    (void)runtime.front_end->control->try_send(ControlRequest{kind, std::move(done), std::move(engine)});
    auto got = runtime.runtime.block_on(fired.recv_for(quorvel::testing::kRuntimeTestPatience));
    // A timeout, a completion dropped unfired and a completion that reports false all come out as
    // false, so callers have one thing to assert.
    return got && *got;
}

RuntimeAnswer<DeliverReceipt> deliver_after_control(ScriptedRuntime& runtime, std::string text) {
    // The generation is read at the time of the call, because a control request before it may have
    // moved it from 0 to 1.
    auto answer = runtime.ask<DeliverReceipt>([&](auto reply) {
        return command::Deliver{runtime.generation(), std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                std::nullopt, std::move(text), {}, std::move(reply)};
    });
    // A missing answer is turned into a cancelled error, so that callers deal with a single result
    // type.
    if (!answer) return RuntimeError::cancelled();
    return std::move(*answer);
}

TEST(ControlRequests, QuiescingTwiceMovesTheGenerationOnceAndResumeGoesBackToIdle) {
    ScriptedRuntime runtime;
    ASSERT_TRUE(send_control(runtime, ControlKind::Quiesce));
    EXPECT_EQ(runtime.handle->status(), (RuntimeStatus{1, RuntimePhase::Switching}));
    // The first quiesce moved the generation from 0 to 1. The second still fires its completion
    // but changes nothing, so commands stamped with 1 remain current.
    ASSERT_TRUE(send_control(runtime, ControlKind::Quiesce));
    EXPECT_EQ(runtime.handle->status(), (RuntimeStatus{1, RuntimePhase::Switching}));

    // Held still, the runtime sends the person's context request nowhere.
    runtime.send_unanswered(command::ContextRequest{1, "summarise the plan"});
    auto event = runtime.next_event();
    ASSERT_TRUE(event);
    // The request carries the current generation and is still reported as not sent: the switching
    // phase alone is enough to hold it back.
    EXPECT_EQ(std::get<live::ContextUsage>(*event).code, 0);

    ASSERT_TRUE(send_control(runtime, ControlKind::Resume));
    EXPECT_EQ(runtime.handle->status(), (RuntimeStatus{1, RuntimePhase::Idle}));
    // Resuming does not catch up on the request that was turned away, so the engine has seen no
    // command so far.
    EXPECT_TRUE(runtime.script->commands().empty());
    EXPECT_TRUE(deliver_after_control(runtime, "carry on"));
}

TEST(ControlRequests, StoppingTheAgentLeavesTheRuntimeWithoutOne) {
    ScriptedRuntime runtime;
    ASSERT_TRUE(send_control(runtime, ControlKind::StopAgent));
    EXPECT_EQ(runtime.script->command_numbers(), (std::vector<std::size_t>{8})) << "the engine was told to close";
    // No quiesce was sent before, yet the generation moved and the phase is Switching: stopping
    // the agent brings the runtime to a standstill as part of its work.
    EXPECT_EQ(runtime.handle->status(), (RuntimeStatus{1, RuntimePhase::Switching}));
    // Resume is accepted without an agent, but it leads to Stopped and not to Idle, and input is
    // refused from then on.
    ASSERT_TRUE(send_control(runtime, ControlKind::Resume));
    EXPECT_EQ(runtime.phase(), RuntimePhase::Stopped);
    const RuntimeAnswer<DeliverReceipt> refused = deliver_after_control(runtime, "hello?");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), RuntimeError::unavailable());
}

TEST(ControlRequests, ASwappedKernelTakesTheNextInput) {
    ScriptedRuntime runtime;
    // The engine is moved into the runtime, while the test keeps its script. That is how it can
    // still push events and read the received commands after the swap.
    auto second = std::make_shared<EngineScript>();
    ASSERT_TRUE(send_control(runtime, ControlKind::SwapKernel, std::make_unique<ScriptedEngine>(second)));
    // The old engine is told to close as part of the swap, before the completion is fired.
    EXPECT_EQ(runtime.script->command_numbers(), (std::vector<std::size_t>{8}));
    EXPECT_EQ(runtime.handle->status(), (RuntimeStatus{1, RuntimePhase::Idle})) << "not quiesced before: resumed";
    const RuntimeAnswer<DeliverReceipt> receipt = deliver_after_control(runtime, "on the new engine");
    ASSERT_TRUE(receipt) << receipt.error().display();
    EXPECT_EQ(second->command_numbers(), (std::vector<std::size_t>{0}));

    // Events of the new engine reach the front end.
    second->push(fe::TurnStarted{1});
    second->push(fe::TurnFinished{kernel::StopReason::Stopped, 1, std::nullopt});
    second->push(fe::TranscriptSnapshot{});
    const auto events = runtime.events_through(10);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(std::get<live::TurnEnded>(events.back()).code, 0);
}

TEST(ControlRequests, AQuiescedSwapStaysQuiesced) {
    ScriptedRuntime runtime;
    ASSERT_TRUE(send_control(runtime, ControlKind::Quiesce));
    ASSERT_TRUE(send_control(runtime, ControlKind::SwapKernel, std::make_unique<ScriptedEngine>(std::make_shared<EngineScript>())));
    // A swap resumes the runtime only if it had to quiesce it itself. Here the owner had done so
    // beforehand, so the phase stays Switching until an explicit resume, and the generation is not
    // moved a second time.
    EXPECT_EQ(runtime.handle->status(), (RuntimeStatus{1, RuntimePhase::Switching}));
}

TEST(ControlRequests, ReleaseEndsTheTask) {
    ScriptedRuntime runtime;
    ASSERT_TRUE(send_control(runtime, ControlKind::Release));
    EXPECT_EQ(runtime.wait_ended().state, 0);
    // A single close command is expected; the task has already ended, so no further one can
    // follow.
    EXPECT_EQ(runtime.script->command_numbers(), (std::vector<std::size_t>{8}));
}

TEST(ContextRequests, AKeyedRequestGoesToTheEngineOrIsReportedWithItsCode) {
    {
        ScriptedRuntime runtime;
        runtime.send_unanswered(command::ContextRequest{0, "keep the API notes"});
        // This command has no reply, so its arrival at the engine is the only thing to wait for.
        // Reading the first command without the wait could find the list still empty.
        ASSERT_TRUE(runtime.wait_for_engine_commands(1));
        const auto compact = std::get<fe::Compact>(runtime.script->commands()[0]);
        EXPECT_EQ(compact.text, std::optional<std::string>("keep the API notes"));
        // A request that was passed on produces no event; only one that could not be sent is
        // reported to the front end.
        EXPECT_TRUE(runtime.queued_events().empty());
    }
    struct Case {
        const char* name;
        std::uint64_t generation;
        bool engine_refuses;
        std::uint8_t code;
        RuntimePhase phase;
    };
    // A mismatched generation, 5 against the runtime's 0, is turned away without harm and the
    // phase stays Idle. An engine that refuses the command counts as gone, which takes the runtime
    // to Stopped and gives a different code.
    const std::vector<Case> cases = {
        {"old generation", 5, false, 0, RuntimePhase::Idle},
        {"engine gone", 0, true, 2, RuntimePhase::Stopped},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedRuntimeOptions options;
        options.engine_refuses = c.engine_refuses;
        ScriptedRuntime runtime(std::move(options));
        runtime.send_unanswered(command::ContextRequest{c.generation, "keep the API notes"});
        auto event = runtime.next_event();
        ASSERT_TRUE(event);
        const auto& usage = std::get<live::ContextUsage>(*event);
        EXPECT_EQ(usage.sub_kind, live::ContextUsage::kRequestNotSent);
        EXPECT_EQ(usage.text, "keep the API notes");
        EXPECT_EQ(usage.code, c.code);
        EXPECT_EQ(runtime.phase(), c.phase);
        EXPECT_TRUE(runtime.script->commands().empty());
    }
}

TEST(ContextRequests, APolicyInterventionIsResolvedOnlyWithAnOfferedWayOn) {
    using Action = kernel::session::InterventionAction;
    ScriptedRuntimeOptions options;
    options.prepare = [](RuntimeState& state) {
        // The id 9 and these three actions are what an answer is checked against; an action
        // outside the list is rejected even though it exists.
        state.pending_intervention = kernel::session::Intervention{
            9, kernel::session::InterventionCode::CredentialShellBlocked,
            {Action::CompleteExternally, Action::ViewSafeInstructions, Action::EndTask}};
    };
    ScriptedRuntime runtime(std::move(options));
    auto resolve = [&](std::uint64_t generation, std::uint64_t id, std::uint8_t action) {
        auto answer = runtime.ask<void>([&](auto reply) {
            return command::ResolvePolicyIntervention{generation, id, action, std::move(reply)};
        });
        return answer ? std::move(*answer) : RuntimeAnswer<void>(RuntimeError::cancelled());
    };
    // Each of these four calls is wrong in one point only, so the error shows which check caught
    // it: the generation, the id or the action. None of them may clear the pending intervention,
    // or the valid answer further down would find nothing to resolve.
    EXPECT_EQ(resolve(2, 9, 0).error(), RuntimeError::unavailable());
    EXPECT_EQ(resolve(0, 8, 0).error(), RuntimeError::no_pending_policy_intervention());
    EXPECT_EQ(resolve(0, 9, 2).error(), RuntimeError::invalid_policy_recovery_action()) << "offered, yet only explains";
    EXPECT_EQ(resolve(0, 9, 1).error(), RuntimeError::invalid_policy_recovery_action()) << "not offered";
    EXPECT_TRUE(runtime.queued_events().empty());

    ASSERT_TRUE(resolve(0, 9, 3));
    const auto events = runtime.queued_events();
    // Exactly one event is expected, since the four rejected answers published none.
    ASSERT_EQ(events.size(), 1U);
    const auto& resolved = std::get<live::PolicyInterventionResolved>(events[0]);
    EXPECT_EQ(resolved.id, 9U);
    EXPECT_EQ(resolved.action, 3);
    EXPECT_EQ(resolve(0, 9, 0).error(), RuntimeError::no_pending_policy_intervention()) << "already resolved";
}

TEST(ContextRequests, PauseGoalAndSnapshotRequestsNeedACurrentGenerationAndAReadyAgent) {
    ScriptedRuntime runtime;
    auto pause = runtime.ask<void>([](auto reply) { return command::PauseGoal{3, std::move(reply)}; });
    ASSERT_TRUE(pause && !*pause);
    EXPECT_EQ(pause->error(), RuntimeError::unavailable());
    // The generation matches this time, yet the error is the same as for the mismatched one, so a
    // caller cannot tell the two reasons apart.
    auto no_goal = runtime.ask<void>([](auto reply) { return command::PauseGoal{0, std::move(reply)}; });
    ASSERT_TRUE(no_goal && !*no_goal);
    EXPECT_EQ(no_goal->error(), RuntimeError::unavailable()) << "no goal to pause";
    auto snapshot = runtime.ask<SnapshotAnswer>([](auto reply) { return command::RequestSnapshot{3, std::move(reply)}; });
    ASSERT_TRUE(snapshot && !*snapshot);
    EXPECT_EQ(snapshot->error(), RuntimeError::unavailable());
}

// The runtime's completion count moves when a stop cuts a running turn short, before the waiters
// for the conversation are answered; a stop with nothing running leaves it.
TEST(ControlRequests, StoppingTheAgentMidTurnCountsTheTurnForTheSnapshotWaiters) {
    for (const bool mid_turn : {true, false}) {
        SCOPED_TRACE(mid_turn ? "mid turn" : "idle");
        ScriptedRuntime runtime;
        // Plays the engine's side, called with the commands the runtime sends: a prompt opens a
        // turn that stays open until the close.
        runtime.script->react = [](const EngineCommand& command, EngineScript& script) {
            if (std::holds_alternative<fe::Prompt>(command)) script.push(fe::TurnStarted{1});
            // Commands other than these two get no reaction. The snapshot request is among them,
            // which keeps the waiter open until the agent is stopped.
            if (!std::holds_alternative<fe::Close>(command)) return;
            // If the first command was a prompt, a turn is open and has to be ended as cancelled
            // before the transcript follows. In the idle case the transcript is sent alone.
            if (!script.commands().empty() && std::holds_alternative<fe::Prompt>(script.commands().front()))
                script.push(fe::TurnFinished{kernel::StopReason::Cancelled, 1, std::nullopt});
            fe::TranscriptSnapshot snapshot;
            // Two empty messages are enough to recognise this transcript in the waiter's answer
            // below.
            snapshot.transcript.messages.resize(2);
            script.push(std::move(snapshot));
        };
        if (mid_turn) {
            ASSERT_TRUE(deliver_after_control(runtime, "refactor the parser"));
        }
        auto waiter = runtime.send<SnapshotAnswer>(
            [](Reply<SnapshotAnswer> reply) { return command::RequestSnapshot{0, std::move(reply)}; });
        // Commands are served in order: once this is answered the waiter is registered.
        ASSERT_TRUE(runtime.ask<std::shared_ptr<RuntimeConfig>>(
            [](auto reply) { return command::CurrentConfig{0, std::move(reply)}; }));
        // Control requests have a channel of their own and could overtake the snapshot request.
        // The answered config command above rules that out.
        ASSERT_TRUE(send_control(runtime, ControlKind::StopAgent));
        auto snapshot = runtime.wait(waiter);
        ASSERT_TRUE(snapshot);
        ASSERT_TRUE(*snapshot) << snapshot->error().display();
        EXPECT_EQ((*snapshot)->conversation->size(), 2U);
        // The cut turn takes the count from 0 to 1. If it were counted only after the waiters are
        // answered, the mid-turn case would still show 0 here.
        EXPECT_EQ((*snapshot)->revision, mid_turn ? 1U : 0U);
    }
}

}  // namespace
}  // namespace quorvel::coding::runtime
