// `/loop` against a fake command host: the interval parse table, the replies and the runtime's
// errors passed on unchanged.
#include "coding/host_rows/loop_command.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "coding/runtime/runtime_handle.hpp"
#include "harness/fixture.hpp"
#include "support/fake_command_host.hpp"
#include "support/scripted_runtime.hpp"

namespace quorvel::coding::host_rows::loop_command_test {
namespace {

using quorvel::harness::testing::run_async;
using quorvel::testing::FakeCommandHost;

// Builds a new command over the given host for each call and marks the outcome as reply or error.
// The agent is null, so `/loop` has to work through the host and not through the agent.
std::string run_loop(const std::shared_ptr<FakeCommandHost>& host, std::string argument) {
    harness::CommandResult result = run_async(loop_command(host)->run(nullptr, std::move(argument)));
    return result ? "reply: " + *result : "error: " + result.error().to_string();
}

TEST(LoopCommand, EachArgumentTakesItsRuleAndAtMostOneRuntimeOperation) {
    struct Case {
        std::string argument;
        std::string expected;
        // Operations the host must have recorded, in order; empty means the argument was answered
        // without touching the runtime.
        std::vector<std::string> calls;
    };
    const std::string help = "reply: " + std::string(kLoopHelp);
    // In start_loop the second value is 1 when an interval was given and 0 when the model sets the
    // pace; the third is the interval in seconds. Accepted intervals run from 10 to 86400 seconds,
    // both included. The reply uses the largest unit that divides evenly: 7200s is 2 hours and
    // 120s is 2 minutes, but 90s stays in seconds. 4294967296 is one more than 32 bits hold, and
    // 4294967295h fits until it is multiplied by 3600; both must end as plain tasks, not as
    // wrapped intervals.
    const std::vector<Case> cases{
        {"", "error: 要一句话:每轮做什么。", {}},
        {"  \n", "error: 要一句话:每轮做什么。", {}},
        {"?", help, {}},
        {"--help", help, {}},
        {"state", "reply: 跑到第几轮了,状态行一直在说。要收工就 `/loop stop`。", {}},
        {"stop", "reply: 循环停了。", {"stop_loop()"}},
        {" cancel ", "reply: 循环停了。", {"stop_loop()"}},
        {"OFF", "reply: 每轮都做:OFF", {"start_loop(OFF, 0, 0)"}},
        {"5m check the build", "reply: 每 5 分钟 做一次:check the build", {"start_loop(check the build, 1, 300)"}},
        {"90s x", "reply: 每 90 秒 做一次:x", {"start_loop(x, 1, 90)"}},
        {"120s x", "reply: 每 2 分钟 做一次:x", {"start_loop(x, 1, 120)"}},
        {"7200s x", "reply: 每 2 小时 做一次:x", {"start_loop(x, 1, 7200)"}},
        {"1h x", "reply: 每 1 小时 做一次:x", {"start_loop(x, 1, 3600)"}},
        {"+2m x", "reply: 每 2 分钟 做一次:x", {"start_loop(x, 1, 120)"}},
        {"10s x", "reply: 每 10 秒 做一次:x", {"start_loop(x, 1, 10)"}},
        {"86400s x", "reply: 每 24 小时 做一次:x", {"start_loop(x, 1, 86400)"}},
        {"1440m  \t run the suite \n", "reply: 每 24 小时 做一次:run the suite", {"start_loop(run the suite, 1, 86400)"}},
        // Not intervals: the whole argument, token included, is the task at the model's pace.
        {"9s x", "reply: 每轮都做:9s x", {"start_loop(9s x, 0, 0)"}},
        {"25h x", "reply: 每轮都做:25h x", {"start_loop(25h x, 0, 0)"}},
        {"86401s x", "reply: 每轮都做:86401s x", {"start_loop(86401s x, 0, 0)"}},
        {"5 check", "reply: 每轮都做:5 check", {"start_loop(5 check, 0, 0)"}},
        {"-5m x", "reply: 每轮都做:-5m x", {"start_loop(-5m x, 0, 0)"}},
        {"5M x", "reply: 每轮都做:5M x", {"start_loop(5M x, 0, 0)"}},
        {"m x", "reply: 每轮都做:m x", {"start_loop(m x, 0, 0)"}},
        {"4294967296s x", "reply: 每轮都做:4294967296s x", {"start_loop(4294967296s x, 0, 0)"}},
        {"4294967295h x", "reply: 每轮都做:4294967295h x", {"start_loop(4294967295h x, 0, 0)"}},
        {"check\nthe build", "reply: 每轮都做:check\nthe build", {"start_loop(check\nthe build, 0, 0)"}},
        // An interval with nothing to do.
        {"5m", "error: `5m` 是多久,可是每轮做什么?", {}},
        {"5m   ", "error: `5m` 是多久,可是每轮做什么?", {}},
        // A loop of itself.
        {"1m /loop again", "error: `/loop` 不能循环它自己。", {}},
        {"/loop", "error: `/loop` 不能循环它自己。", {}},
        {"/loop 5m x", "error: `/loop` 不能循环它自己。", {}},
        {"/looping", "reply: 每轮都做:/looping", {"start_loop(/looping, 0, 0)"}},
    };
    for (const Case& c : cases) {
        // A new host for each case, so its record holds the calls of that argument alone.
        auto host = std::make_shared<FakeCommandHost>();
        EXPECT_EQ(run_loop(host, c.argument), c.expected) << "argument: " << c.argument;
        // The reply by itself could be right while the runtime was called twice, with other
        // seconds, or not at all.
        EXPECT_EQ(host->calls, c.calls) << "argument: " << c.argument;
    }
}

TEST(LoopCommand, TheHelpTextIsFiveLinesWithTheSecondIndented) {
    const std::string help(kLoopHelp);
    // Four breaks and no final one make five lines.
    EXPECT_EQ(std::count(help.begin(), help.end(), '\n'), 4);
    // The search spans the break before the second line, so its four leading spaces are checked
    // along with its text.
    EXPECT_NE(help.find("直到收工;\n    下一轮什么时候开始,由模型自己安排(schedule_wakeup)。\n"), std::string::npos);
    EXPECT_TRUE(help.ends_with("\n跑到第几轮了,状态行一直在说。重启不恢复。"));
}

TEST(LoopCommand, ARuntimeErrorIsTheCommandsErrorUnchanged) {
    // Covers the timed start, the start at the model's pace and the stop, as each has its own path
    // to the runtime.
    for (const auto& [argument, operation] : {std::pair{"5m check", "start_loop"}, std::pair{"check", "start_loop"},
                                              std::pair{"stop", "stop_loop"}}) {
        auto host = std::make_shared<FakeCommandHost>();
        // Errors are keyed by operation name, so the entry has to match the call the argument
        // leads to; otherwise the command would succeed.
        host->errors[operation] = "coding runtime is busy";
        EXPECT_EQ(run_loop(host, argument), "error: coding runtime is busy") << argument;
        // A refused operation is recorded as well. A count of one shows that the command does not
        // try again after an error.
        EXPECT_EQ(host->calls.size(), 1u) << argument;
    }
}

// Through the runtime's own handle: the loop starts and its first round reaches the engine.
TEST(LoopCommand, ThroughTheRuntimeHandle) {
    quorvel::testing::ScriptedRuntime runtime;
    // Replaces the fake host with control over a runtime handle, so the command is tested against
    // the interface it meets outside these tests.
    harness::CommandHandle loop = loop_command(runtime::runtime_control_over(*runtime.handle));
    // Driven on the scripted runtime's own executor, where the other tests use run_async.
    harness::CommandResult started = runtime.runtime.block_on(loop->run(nullptr, "5m check the build"));
    ASSERT_TRUE(started) << started.error().to_string();
    EXPECT_EQ(*started, "每 5 分钟 做一次:check the build");
    // The reply confirms just that the loop was accepted. The first round reaches the engine
    // separately, so the test waits for one engine command instead of checking at once.
    EXPECT_TRUE(runtime.wait_for_engine_commands(1));
}

}  // namespace
}  // namespace quorvel::coding::host_rows::loop_command_test
