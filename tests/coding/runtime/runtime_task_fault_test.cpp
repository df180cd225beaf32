// The runtime task when one of its handlers throws: the runtime stops serving the agent, answers
// what waits, refuses later commands and still ends on release.
#include <gtest/gtest.h>

#include <new>
#include <stdexcept>

#include "coding/runtime/runtime_task.hpp"
#include "support/captured_log.hpp"
#include "support/scripted_runtime.hpp"
#include "turn_checks.hpp"

namespace quorvel::coding::runtime {
namespace {

using quorvel::testing::EngineScript;
using quorvel::testing::ScriptedRuntime;
namespace fe = harness::frontend;
using turn_checks::last_turn_end;

// Just the text and the reply are filled in. Generation 0 matches a fresh runtime, so the input is
// admitted and the planned fault is what stops it.
command::Deliver plain_input(std::string text, Reply<DeliverReceipt> reply) {
    return command::Deliver{0, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                            std::move(text), {}, std::move(reply)};
}

// The engine throws `thrown` when it is handed a command of kind `number`.
template <typename Thrown>
void throw_on_engine_command(ScriptedRuntime& runtime, std::size_t number, Thrown thrown) {
    // The throw comes out of the call that hands the command to the engine, and so inside the
    // runtime's handler. `thrown` is captured by value with its concrete type, so a matching
    // command throws a whole copy. Kinds are variant indexes: 0 is the prompt, 5 the snapshot
    // request, 8 the close.
    runtime.script->react = [number, thrown](const EngineCommand& command, EngineScript&) {
        if (command.index() == number) throw thrown;
    };
}

// What every fault leaves behind: phase Stopped, later commands refused, release still ends the task.
void expect_stopped_but_releasable(ScriptedRuntime& runtime) {
    // CurrentConfig at generation 0 succeeds on a healthy runtime, so an unavailable answer shows
    // the stop. Its reply is awaited before the phase is read, so the fault has been handled by
    // then. A failed ASSERT leaves this helper only; the calling test carries on.
    auto later = runtime.ask<std::shared_ptr<RuntimeConfig>>(
        [](auto reply) { return command::CurrentConfig{0, std::move(reply)}; });
    ASSERT_TRUE(later) << "a later command is answered";
    ASSERT_FALSE(*later);
    EXPECT_EQ(later->error(), RuntimeError::unavailable());
    EXPECT_EQ(runtime.phase(), RuntimePhase::Stopped);
    runtime.send_unanswered(command::Release{0});
    EXPECT_EQ(runtime.wait_ended().state, 0) << "release ends the task";
}

TEST(RuntimeTaskFaultTest, ACommandHandlerThatThrowsAnswersItsCommandAndStopsTheRuntime) {
    // Made before the runtime, so it is in place when the fault is logged and outlives the runtime
    // at the end of the test.
    quorvel::testing::CapturedLog log("quorvel_coding::runtime", "runtime-fault-log-");
    ScriptedRuntime runtime;
    throw_on_engine_command(runtime, 0, std::runtime_error("engine pipe broke"));
    auto answer = runtime.ask<DeliverReceipt>([](auto reply) { return plain_input("hello", std::move(reply)); });
    ASSERT_TRUE(answer) << "the input that hit the fault is answered, not dropped: " << answer.error().message();
    ASSERT_FALSE(*answer);
    EXPECT_EQ(answer->error(), RuntimeError::unavailable());

    // The turn is opened before the prompt reaches the engine, so the fault leaves turn 1 open and
    // the runtime has to close it itself, with the exception's text in the failure.
    const live::TurnEnded ended = last_turn_end(runtime.events_through(10));
    EXPECT_EQ(ended.turn, 1U) << "the turn the input opened is closed";
    ASSERT_TRUE(ended.failure);
    EXPECT_NE(ended.failure->find("engine pipe broke"), std::string::npos) << *ended.failure;
    expect_stopped_but_releasable(runtime);
    EXPECT_FALSE(log.lines_with("engine pipe broke").empty()) << "the fault is logged";
}

TEST(RuntimeTaskFaultTest, AnEventHandlerThatThrowsAnswersWaitingSnapshotRequests) {
    ScriptedRuntime runtime;
    // The prompt (0) passes and the turn starts; the fault is saved for the snapshot request (5)
    // made at the turn's end. bad_alloc also shows that the handling isn't tied to runtime_error.
    throw_on_engine_command(runtime, 5, std::bad_alloc());
    auto receipt = runtime.ask<DeliverReceipt>([](auto reply) { return plain_input("hello", std::move(reply)); });
    ASSERT_TRUE(receipt && *receipt);
    runtime.script->push(fe::TurnStarted{1});
    auto waiting = runtime.send<SnapshotAnswer>([](auto reply) { return command::RequestSnapshot{0, std::move(reply)}; });
    // A reply to a later command proves the snapshot request waits before the turn ends.
    auto config = runtime.ask<std::shared_ptr<RuntimeConfig>>(
        [](auto reply) { return command::CurrentConfig{0, std::move(reply)}; });
    ASSERT_TRUE(config && *config);

    // The turn's end asks the engine for its snapshot, and that throws.
    runtime.script->push(fe::TurnFinished{kernel::StopReason::Stopped, 1, std::nullopt});
    auto answer = runtime.wait(waiting);
    ASSERT_TRUE(answer) << "the waiting request is answered, not dropped: " << answer.error().message();
    ASSERT_FALSE(*answer);
    // A waiting snapshot request gets its own kind of error, unlike the plain unavailable that
    // later commands receive.
    EXPECT_EQ(answer->error().kind(), RuntimeError::Kind::SnapshotUnavailable);
    expect_stopped_but_releasable(runtime);
}

TEST(RuntimeTaskFaultTest, AFaultInTheFirstPollStopsTheRuntimeBeforeItsFirstWait) {
    quorvel::testing::ScriptedRuntimeOptions options;
    // Start is put off because the first poll already delivers the owed prompt; the throwing
    // engine has to be in place before that.
    options.deferred_start = true;
    options.prepare = [](RuntimeState& state) {
        state.parts->session.session_id = "s-1";
        state.parts->session.loaded_session.emplace();
        state.parts->session.loaded_session->pending_prompt = kernel::Message{};
    };
    ScriptedRuntime runtime(std::move(options));
    throw_on_engine_command(runtime, 0, std::runtime_error("resume refused"));
    runtime.start();
    expect_stopped_but_releasable(runtime);
}

TEST(RuntimeTaskFaultTest, AFaultWhileReleasingStillEndsTheTask) {
    ScriptedRuntime runtime;
    throw_on_engine_command(runtime, 8, std::runtime_error("stop refused"));
    // Sent ahead of the release, so that a request is still unanswered when closing the engine (8)
    // throws.
    auto waiting = runtime.send<SnapshotAnswer>([](auto reply) { return command::RequestSnapshot{0, std::move(reply)}; });
    runtime.send_unanswered(command::Release{0});
    const LifecycleRecord record = runtime.wait_ended();
    EXPECT_NE(record.state, kLifecycleRunning);
    auto answer = runtime.wait(waiting);
    ASSERT_TRUE(answer);
    EXPECT_FALSE(*answer);
    auto late = runtime.send<std::uint8_t>([](auto reply) { return command::CurrentMode{0, std::move(reply)}; });
    auto late_answer = runtime.wait(late);
    // Both outcomes are accepted: the task may be gone and the reply dropped, or the command may
    // be refused.
    EXPECT_TRUE(!late_answer || !*late_answer) << "nothing sent afterwards waits for ever";
}

}  // namespace
}  // namespace quorvel::coding::runtime
