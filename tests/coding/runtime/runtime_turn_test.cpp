// Whole turns through the runtime task against a scripted engine, and the order in which the task
// takes what is ready together and how it ends.
#include <gtest/gtest.h>

#include "coding/runtime/runtime_task.hpp"
#include "support/scripted_runtime.hpp"
#include "turn_checks.hpp"

namespace quorvel::coding::runtime {
namespace {

using quorvel::testing::ScriptedRuntime;
using quorvel::testing::ScriptedRuntimeOptions;
namespace fe = harness::frontend;
using turn_checks::forwarded_kinds;


TEST(RuntimeTurnTest, ACommandIsTakenBeforeAnEngineEventReadyAtTheSameTime) {
    ScriptedRuntimeOptions options;
    options.deferred_start = true;
    ScriptedRuntime runtime(std::move(options));
    runtime.script->push(fe::TextDelta{"streamed before the release was seen"});
    runtime.send_unanswered(command::Release{0});
    runtime.start();
    EXPECT_EQ(runtime.wait_ended().state, 0);
    // Taken first, the release stopped the agent; the engine's text was never forwarded.
    EXPECT_EQ(forwarded_kinds(runtime.queued_events()), std::vector<std::size_t>{});
}

TEST(RuntimeTurnTest, ClosingTheKernelCommandChannelAnswersWaitingSnapshotRequestsUnavailable) {
    ScriptedRuntime runtime;
    auto waiting = runtime.send<SnapshotAnswer>([&](auto reply) { return command::RequestSnapshot{0, std::move(reply)}; });
    ASSERT_TRUE(runtime.wait_for_engine_commands(1));
    runtime.front_end->kernel_commands.close();
    auto answer = runtime.wait(waiting);
    ASSERT_TRUE(answer);
    ASSERT_FALSE(*answer);
    EXPECT_EQ(answer->error().display(), "coding runtime is unavailable");
    EXPECT_EQ(runtime.wait_ended().state, 1);
}

}  // namespace
}  // namespace quorvel::coding::runtime
