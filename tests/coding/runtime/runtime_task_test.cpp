// The runtime task against a scripted engine: first poll, command gating, engine commands, the
// ends of its channels, release and the stop sequence.
#include <gtest/gtest.h>

#include "coding/runtime/command_admission.hpp"
#include "coding/runtime/runtime_task.hpp"
#include "support/scripted_runtime.hpp"

namespace quorvel::coding::runtime {
namespace {

using quorvel::testing::ScriptedRuntime;
using quorvel::testing::ScriptedRuntimeOptions;
namespace fe = harness::frontend;

// The session still owes a prompt, yet with no provider the first poll reports that instead and
// sends the engine nothing. The phase stays as it was at the start.
TEST(RuntimeTaskTest, StartWithoutProviderReportsItAndDeliversNoResumeTurn) {
    ScriptedRuntimeOptions options;
    options.start_phase = RuntimePhase::ProviderUnavailable;
    options.reason = ProviderUnavailableReason::AuthenticationRequired;
    options.prepare = [](RuntimeState& state) {
        state.parts->session.session_id = "s-1";
        state.parts->session.loaded_session.emplace();
        state.parts->session.loaded_session->pending_prompt = kernel::Message{};
    };
    ScriptedRuntime runtime(options);
    auto event = runtime.next_event();
    ASSERT_TRUE(event);
    const auto* status = std::get_if<live::ProviderStatus>(&*event);
    ASSERT_TRUE(status);
    // The event carries plain numbers: flag 0 while the provider is unavailable, and 1 as the code
    // for AuthenticationRequired.
    EXPECT_EQ(status->flag, 0);
    EXPECT_EQ(status->reason, 1);
    EXPECT_EQ(runtime.phase(), RuntimePhase::ProviderUnavailable);
    EXPECT_EQ(runtime.generation(), 0U);
    EXPECT_TRUE(runtime.script->commands().empty());
}

TEST(RuntimeTaskTest, ResumedSessionStartsWithTheTurnItStillOwes) {
    // Runs once with an engine that takes the owed prompt and once with one that refuses it. The
    // first ends in a running turn; the second stops the runtime, because the prompt could not be
    // delivered.
    for (const bool engine_takes_it : {true, false}) {
        SCOPED_TRACE(engine_takes_it);
        ScriptedRuntimeOptions options;
        options.prepare = [](RuntimeState& state) {
            state.parts->session.session_id = "s-1";
            state.parts->session.loaded_session.emplace();
            kernel::Message prompt;
            prompt.text = "finish the parser";
            state.parts->session.loaded_session->pending_prompt = prompt;
        };
        options.engine_refuses = !engine_takes_it;
        ScriptedRuntime runtime(std::move(options));
        // A reply proves the first poll is over.
        auto config = runtime.ask<std::shared_ptr<RuntimeConfig>>([&](auto reply) { return command::CurrentConfig{0, std::move(reply)}; });
        // Just the outer result is checked, since a runtime whose engine refused the prompt has
        // stopped and answers with an error.
        ASSERT_TRUE(config);
        if (engine_takes_it) {
            const auto commands = runtime.script->commands();
            ASSERT_EQ(commands.size(), 1U);
            const auto* prompt = std::get_if<fe::Prompt>(&commands[0]);
            ASSERT_TRUE(prompt);
            EXPECT_EQ(prompt->text, "finish the parser");
            EXPECT_EQ(runtime.phase(), RuntimePhase::Running);
        } else {
            EXPECT_EQ(runtime.phase(), RuntimePhase::Stopped);
        }
    }
}

TEST(RuntimeTaskTest, CurrentConfigAndMcpStartupAnswerByGeneration) {
    ScriptedRuntime runtime;
    // The runtime is at generation 0, so 7 is stale and gets busy instead of a configuration.
    auto stale_config = runtime.ask<std::shared_ptr<RuntimeConfig>>([&](auto reply) { return command::CurrentConfig{7, std::move(reply)}; });
    ASSERT_TRUE(stale_config);
    ASSERT_FALSE(*stale_config);
    EXPECT_EQ(stale_config->error().display(), "coding runtime is busy");

    auto config = runtime.ask<std::shared_ptr<RuntimeConfig>>([&](auto reply) { return command::CurrentConfig{0, std::move(reply)}; });
    ASSERT_TRUE(config && *config);
    // The third layer: a reply came, it was not an error, and the pointer in it is not null.
    EXPECT_TRUE(**config);

    auto stale_wait = runtime.ask<void>([&](auto reply) { return command::AwaitMcpStartup{3, std::chrono::seconds(1), std::move(reply)}; });
    ASSERT_TRUE(stale_wait);
    ASSERT_FALSE(*stale_wait);
    EXPECT_EQ(stale_wait->error(), RuntimeError::busy());
    auto wait = runtime.ask<void>([&](auto reply) { return command::AwaitMcpStartup{0, std::chrono::seconds(1), std::move(reply)}; });
    ASSERT_TRUE(wait);
    EXPECT_TRUE(*wait) << "no MCP client: start-up has finished";
}

TEST(RuntimeTaskTest, WithoutPartsConfigIsUnavailableWhateverTheGeneration) {
    ScriptedRuntimeOptions options;
    options.prepare = [](RuntimeState& state) { state.parts.reset(); };
    ScriptedRuntime runtime(std::move(options));
    // Generation 5 would be stale and get busy if the parts were there. Without them both
    // generations get unavailable, so the missing parts take precedence over the generation.
    for (std::uint64_t generation : {0U, 5U}) {
        auto config = runtime.ask<std::shared_ptr<RuntimeConfig>>([&](auto reply) { return command::CurrentConfig{generation, std::move(reply)}; });
        ASSERT_TRUE(config);
        ASSERT_FALSE(*config);
        EXPECT_EQ(config->error(), RuntimeError::unavailable());
    }
}

TEST(RuntimeTaskTest, CommandsWithoutAHandlerAreRefusedByName) {
    ScriptedRuntime runtime;
    // CurrentMode has no handler in this task. Other tests build on that: a CurrentMode answered
    // as unavailable, and not as refused by name, was turned away before it reached dispatch.
    auto mode = runtime.ask<std::uint8_t>([&](auto reply) { return command::CurrentMode{0, std::move(reply)}; });
    ASSERT_TRUE(mode);
    ASSERT_FALSE(*mode);
    EXPECT_EQ(mode->error().kind(), RuntimeError::Kind::CommandRefused);
    EXPECT_NE(mode->error().display().find("CurrentMode"), std::string::npos);
    EXPECT_TRUE(runtime.script->commands().empty());
}

TEST(RuntimeTaskTest, EngineCommandsAreForwardedInOrder) {
    ScriptedRuntime runtime;
    (void)runtime.front_end->kernel_commands.try_send(fe::Prompt{"one", {}});
    (void)runtime.front_end->kernel_commands.try_send(fe::Interrupt{});
    // Both commands were written straight to the kernel channel, past the handle. Forwarding runs
    // on the runtime's task, hence the wait for two of them before the order (prompt 0, interrupt
    // 7) is compared.
    ASSERT_TRUE(runtime.wait_for_engine_commands(2));
    EXPECT_EQ(runtime.script->command_numbers(), (std::vector<std::size_t>{0, 7}));
}

TEST(RuntimeTaskTest, ClosingTheKernelCommandChannelStopsTheAgentAndEndsTheTask) {
    ScriptedRuntime runtime;
    // Closing this channel is enough to end the task, with record state 1 where a release gives 0.
    // The agent is still sent its close (8), and the phase is left at Stopping, not at the Stopped
    // that follows a fault.
    runtime.front_end->kernel_commands.close();
    const auto record = runtime.wait_ended();
    EXPECT_EQ(record.state, 1);
    EXPECT_FALSE(record.stop_timed_out);
    EXPECT_TRUE(runtime.handle->is_closed());
    EXPECT_EQ(runtime.script->command_numbers(), (std::vector<std::size_t>{8})) << "the agent is stopped";
    EXPECT_EQ(runtime.phase(), RuntimePhase::Stopping);
    // Nothing sent afterwards waits for ever.
    auto late = runtime.send<std::uint8_t>([&](auto reply) { return command::CurrentMode{0, std::move(reply)}; });
    auto answer = runtime.wait(late);
    // The reply may be dropped with the closed channel or be a refusal; either way the sender is
    // not left waiting.
    EXPECT_TRUE(!answer || !*answer);
}

// Commands that arrive while the release waits for the agent to stop are answered by the drain.
TEST(RuntimeTaskTest, CommandsQueuedDuringTheStopAreAnsweredUnavailable) {
    ScriptedRuntime runtime;
    std::optional<async::OneshotReceiver<RuntimeAnswer<std::uint8_t>>> queued;
    runtime.script->react = [&](const EngineCommand& command, quorvel::testing::EngineScript&) {
        if (!std::holds_alternative<fe::Close>(command)) return;
        // Sending from inside the engine's handling of its close puts the command in the queue
        // while the release is under way, with no timing to get right.
        queued = runtime.send<std::uint8_t>([&](auto reply) { return command::CurrentMode{0, std::move(reply)}; });
    };
    runtime.send_unanswered(command::Release{0});
    EXPECT_EQ(runtime.wait_ended().state, 0);
    ASSERT_TRUE(queued);
    auto answer = runtime.wait(*queued);
    ASSERT_TRUE(answer);
    ASSERT_FALSE(*answer);
    // Ordinary dispatch would refuse CurrentMode by name; unavailable shows that the drain
    // answered it.
    EXPECT_EQ(answer->error().display(), "coding runtime is unavailable");
}

TEST(RuntimeTaskTest, ReleaseEndsTheTaskAndRefusesWhatWasQueuedBehindIt) {
    for (const std::uint64_t generation : {0U, 9U}) {
        SCOPED_TRACE(generation);
        ScriptedRuntimeOptions options;
        // With the start put off, both commands are in the queue before the first poll, so the
        // release is sure to be read first with the other still behind it.
        options.deferred_start = true;
        ScriptedRuntime runtime(std::move(options));
        runtime.send_unanswered(command::Release{generation});
        auto behind = runtime.send<std::uint8_t>([&](auto reply) { return command::CurrentMode{0, std::move(reply)}; });
        runtime.start();
        const auto record = runtime.wait_ended();
        EXPECT_EQ(record.state, 0) << "a release, even a stale one, ends the task";
        auto answer = runtime.wait(behind);
        ASSERT_TRUE(answer);
        ASSERT_FALSE(*answer);
        EXPECT_EQ(answer->error(), RuntimeError::unavailable());
        // No turn is open, so the agent gets its close with no interrupt before it.
        EXPECT_EQ(runtime.script->command_numbers(), (std::vector<std::size_t>{8}));
        EXPECT_TRUE(runtime.handle->is_closed());
    }
}

TEST(RuntimeTaskTest, ClosedCommandChannelStillLetsTheEngineWork) {
    ScriptedRuntime runtime;
    // Moves the handle out so that it can be destroyed while the runtime object lives on. Its
    // lifecycle is copied before that, so the end of the task can still be observed.
    auto handle = std::move(*runtime.handle);
    runtime.handle.reset();
    // The live view and the parts keep no sender: dropping the handle closes command intake.
    auto lifecycle = handle.lifecycle;
    { auto dropped = std::move(handle); }
    runtime.script->push(fe::TurnStarted{1});
    runtime.script->push(fe::TextDelta{"hello"});
    // Kinds 0 and 9 are the pushed TurnStarted and TextDelta, so their order is checked as well.
    for (std::size_t expected : {0U, 9U}) {
        auto event = runtime.next_event();
        ASSERT_TRUE(event);
        const KernelEvent* forwarded = transcript_kernel_event(*event);
        ASSERT_TRUE(forwarded);
        EXPECT_EQ(forwarded->index(), expected);
    }
    EXPECT_EQ(lifecycle.get().state, kLifecycleRunning) << "only the kernel-command channel ends the task";
    runtime.front_end->kernel_commands.close();
    // Polls for at most 1000 rounds of 2 ms, about two seconds, so a task that doesn't end fails
    // the check below instead of hanging.
    for (int i = 0; i < 1000 && lifecycle.get().state == kLifecycleRunning; ++i) {
        runtime.runtime.block_on(async::sleep_for(std::chrono::milliseconds(2)));
    }
    EXPECT_EQ(lifecycle.get().state, 1);
}

TEST(RuntimeTaskTest, EngineEventStreamEndRunsTheStopSequence) {
    ScriptedRuntime runtime;
    // The end of the engine's events has the same outcome as closing the kernel channel: state 1,
    // and the handle closed.
    runtime.script->end();
    const auto record = runtime.wait_ended();
    EXPECT_EQ(record.state, 1);
    EXPECT_TRUE(runtime.handle->is_closed());
}

}  // namespace
}  // namespace quorvel::coding::runtime

namespace quorvel::coding::runtime {
namespace {

namespace fe = harness::frontend;
using quorvel::testing::ScriptedRuntime;
using quorvel::testing::ScriptedRuntimeOptions;

TEST(RuntimeTaskEnds, AfterAStopReasonOnlyReleaseIsServed) {
    ScriptedRuntimeOptions options;
    options.prepare = [](RuntimeState& state) {
        // The reason is in place before the task starts. The parts are there and generation 0
        // matches, so the unavailable answer comes from the reason alone.
        state.stop_reason = "session persistence became uncertain; runtime stopped";
    };
    ScriptedRuntime runtime(std::move(options));
    auto config = runtime.ask<std::shared_ptr<RuntimeConfig>>(
        [&](auto reply) { return command::CurrentConfig{0, std::move(reply)}; });
    ASSERT_TRUE(config);
    ASSERT_FALSE(*config);
    EXPECT_EQ(config->error().display(), "coding runtime is unavailable");
    runtime.send_unanswered(command::Release{0});
    EXPECT_EQ(runtime.wait_ended().state, 0);
}

// The release withdraws the turn's open requests, cancels the running turn, then stops the agent.
TEST(RuntimeTaskEnds, ReleaseSettlesTheOpenWorkOfTheTurnFirst) {
    ScriptedRuntimeOptions options;
    options.prepare = [](RuntimeState& state) {
        // Requests 3 and 5 are withdrawn in the order listed here, although their kinds differ,
        // and both ahead of the interrupt: 4, 4, 7, then 8 for the close.
        state.open_requests = {{3, "approval"}, {5, "request_user_input"}};
        state.active_turn = 1;
    };
    ScriptedRuntime runtime(std::move(options));
    runtime.send_unanswered(command::Release{0});
    EXPECT_EQ(runtime.wait_ended().state, 0);
    const auto commands = runtime.script->commands();
    ASSERT_EQ(runtime.script->command_numbers(), (std::vector<std::size_t>{4, 4, 7, 8}));
    EXPECT_EQ(std::get<fe::Answer>(commands[0]).question_id, 3U);
    EXPECT_EQ(std::get<fe::Answer>(commands[1]).question_id, 5U);
}

// Without an engine, inputs waiting for its acknowledgement are closed as failed at the loop top.
TEST(RuntimeTaskEnds, WithoutAnEngineWaitingInputsAreClosed) {
    ScriptedRuntimeOptions options;
    // With no engine there is nothing to acknowledge an input, so each gets a CommandFailed under
    // its own id, in the order they were added.
    options.with_engine = false;
    options.prepare = [](RuntimeState& state) {
        add_pending_input(state.ends.emitter, "in-1");
        add_pending_input(state.ends.emitter, "in-2");
    };
    ScriptedRuntime runtime(std::move(options));
    for (const char* id : {"in-1", "in-2"}) {
        auto event = runtime.next_event();
        ASSERT_TRUE(event);
        const KernelEvent* engine_event = transcript_kernel_event(*event);
        ASSERT_TRUE(engine_event);
        EXPECT_EQ(std::get<fe::CommandFailed>(*engine_event).run_id, id);
    }
}

}  // namespace
}  // namespace quorvel::coding::runtime

namespace quorvel::coding::runtime {
namespace {

// A write the persistence rows could not prove, found once the agent stopped, is told to the person.
TEST(RuntimeTaskEnds, APersistenceFailureSeenAtTheStopIsSettled) {
    for (const bool release : {true, false}) {
        SCOPED_TRACE(release);
        auto slots = std::make_shared<session_store::SessionWriteSlots>();
        // Posted before the runtime exists, and still told just once, at the stop. The task is
        // ended both ways, by release and by closing the kernel channel, since the notice must not
        // depend on which.
        slots->failure.post("session s-1: writing its log failed: disk full");
        quorvel::testing::ScriptedRuntimeOptions options;
        options.prepare = [&](RuntimeState& state) { state.parts->session.write_slots = slots; };
        quorvel::testing::ScriptedRuntime runtime(std::move(options));
        if (release) {
            runtime.send_unanswered(command::Release{0});
        } else {
            runtime.front_end->kernel_commands.close();
        }
        // Waiting for the end comes first: the notice is emitted during the stop, so reading the
        // queue earlier could miss it.
        EXPECT_EQ(runtime.wait_ended().state, release ? 0 : 1);
        std::vector<std::string> notices;
        for (auto& event : runtime.queued_events()) {
            if (const auto* notice = std::get_if<live::Notice>(&event)) notices.push_back(notice->text);
        }
        // The whole list is compared, so a second notice would fail too. The text is a fixed
        // sentence followed by the posted failure.
        EXPECT_EQ(notices, (std::vector<std::string>{
                               "session persistence became uncertain while stopping the current agent; runtime "
                               "stopped: session s-1: writing its log failed: disk full"}));
    }
}

}  // namespace
}  // namespace quorvel::coding::runtime

namespace quorvel::coding::runtime {
namespace {

// Inputs still waiting when the agent is stopped are acknowledged once each: the engine's own
// acknowledgements sent while it stops pass the same filter as during a turn.
TEST(RuntimeTaskEnds, InputsWaitingAtTheStopAreAcknowledgedOnce) {
    namespace fe = harness::frontend;
    for (const bool release : {true, false}) {
        SCOPED_TRACE(release);
        quorvel::testing::ScriptedRuntimeOptions options;
        options.prepare = [](RuntimeState& state) { add_pending_input(state.ends.emitter, "in-1"); };
        quorvel::testing::ScriptedRuntime runtime(std::move(options));
        runtime.script->react = [](const EngineCommand& command, quorvel::testing::EngineScript& script) {
            if (!std::holds_alternative<fe::Close>(command)) return;
            // While it closes, the engine acknowledges in-1, which is waiting, and `never-sent`,
            // which is not. The filter lets the first through and drops the second; without it the
            // list below would have two entries.
            script.push(fe::CommandDone{"in-1", std::nullopt});
            script.push(fe::CommandDone{"never-sent", std::nullopt});
        };
        if (release) {
            runtime.send_unanswered(command::Release{0});
        } else {
            runtime.front_end->kernel_commands.close();
        }
        runtime.wait_ended();
        // Done and failed both count, so an input that the engine acknowledged and the stop then
        // also closed as failed would appear twice.
        std::vector<std::string> acknowledged;
        for (auto& event : runtime.queued_events()) {
            const KernelEvent* engine_event = transcript_kernel_event(event);
            // Events that don't come from the engine give a null pointer and are skipped.
            if (!engine_event) continue;
            if (const auto* done = std::get_if<fe::CommandDone>(engine_event)) acknowledged.push_back(done->run_id);
            if (const auto* failed = std::get_if<fe::CommandFailed>(engine_event)) acknowledged.push_back(failed->run_id);
        }
        EXPECT_EQ(acknowledged, (std::vector<std::string>{"in-1"}));
    }
}

}  // namespace
}  // namespace quorvel::coding::runtime
