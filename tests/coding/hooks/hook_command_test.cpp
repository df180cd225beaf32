// One hook command run as a real bash process: its input on standard input, the project's
// variables, the time limit that kills its whole tree, and the trust check of plugin hooks.
#include "coding/hooks/hook_command.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>

#include "base/async/runtime.hpp"
#include "base/async/timer.hpp"
#include <nlohmann/json.hpp>
#include "coding/hooks/hooks_engine.hpp"
#include "support/process_probe.hpp"
#include "support/scratch_tree.hpp"

namespace quorvel::coding::hook_command_test {

using namespace std::chrono_literals;
using cc_hooks::HookEvent;
using cc_hooks::HookOutput;
using cc_hooks::HookSpec;

// GoogleTest builds a new fixture for each test, so a test may overwrite `project` without
// touching the others. `s` must stay declared above `project`, because members are initialised in
// declaration order and `project` calls `s.dir`.
class HookCommandTest : public ::testing::Test {
protected:
    async::Runtime rt{async::RuntimeOptions{2}};
    quorvel::testing::ScratchTree s;
    std::filesystem::path project = s.dir("project");

    // The spec starts with neither a matcher nor a plugin root; tests that need a plugin root set
    // it on the returned spec. The 10 s default is meant never to be hit by these short commands,
    // so tests about the limit pass their own.
    HookSpec hook(std::string command, std::chrono::milliseconds timeout = 10s) {
        return HookSpec{HookEvent::PreToolUse, std::nullopt, std::move(command), timeout, std::nullopt};
    }
    // Blocks the test until the hook's coroutine is finished. `project` is read at the call, so a
    // test that reassigns it first gets the new folder.
    HookOutput run(const HookSpec& spec, std::string input) {
        return rt.block_on(cc_hooks::collect_hook_output(spec, project, std::move(input)));
    }
    // A missing file gives an empty string rather than a failure, so the comparison with the
    // expected text is what catches it.
    std::string saved(const std::string& name) const {
        std::ifstream in(s / name);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
};

TEST_F(HookCommandTest, TheInputArrivesOnStandardInputWithTheProjectVariables) {
    const std::string saved_at = (s / "input.json").string();
    // `${NAME-unset}` prints "unset" only for a variable that does not exist; one that is set but
    // empty would leave an empty field and fail the comparison. The command also writes to both
    // output streams and exits with 3, so a mixed-up stream or a lost status shows.
    HookSpec spec = hook("jq -c . > '" + saved_at +
                         "'; printf '%s|%s|%s|%s|%s' \"$QUORVEL_PROJECT_DIR\" \"$CLAUDE_PROJECT_DIR\" "
                         "\"${CLAUDE_PLUGIN_ROOT-unset}\" \"${QUORVEL_PLUGIN_ROOT-unset}\" \"$PWD\"; echo oops >&2; exit 3");
    HookOutput got = run(spec, R"({"b":1,"a":"x"})");
    const std::string dir = project.string();
    EXPECT_EQ(got.out, dir + "|" + dir + "|unset|unset|" + dir);
    EXPECT_EQ(got.err, "oops\n");
    EXPECT_EQ(got.exit_code, 3);
    EXPECT_FALSE(got.timed_out);
    // `jq -c` keeps the order of the keys and ends with a newline, so `b` before `a` shows that
    // the input arrived unsorted.
    EXPECT_EQ(saved("input.json"), "{\"b\":1,\"a\":\"x\"}\n");

    spec.plugin_root = s / "plugin";
    got = run(spec, "{}");
    EXPECT_EQ(got.out, dir + "|" + dir + "|" + spec.plugin_root->string() + "|" + spec.plugin_root->string() + "|" + dir);
}

TEST_F(HookCommandTest, InputLargerThanAPipeReachesAReaderAndDoesNotHangOneThatNeverReads) {
    // 1 << 20 is 1048576 bytes, far more than the 64 KiB a Linux pipe holds by default, so the
    // write cannot finish unless the hook reads or the writer gives up.
    const std::string big(1 << 20, 'x');
    EXPECT_EQ(run(hook("wc -c"), big).out, "1048576\n");
    // The hook exits without reading: the rest of the input is dropped, nothing blocks or signals.
    const HookOutput ignored = run(hook("echo early"), big);
    EXPECT_EQ(ignored.out, "early\n");
    EXPECT_EQ(ignored.exit_code, 0);
}

TEST_F(HookCommandTest, AHookPastItsLimitDiesWithItsChildren) {
    // The same string serves as the shell command and as the pattern searched for among the
    // processes at the end.
    const std::string child = quorvel::testing::sleeper(30);
    const std::string pid_file = (s / "child.pid").string();
    const auto started = std::chrono::steady_clock::now();
    // One sleeper runs in the background and one in the foreground, so killing bash alone would
    // leave sleepers behind. A killed hook has no exit code at all, which keeps it apart from any
    // status a command can return.
    const HookOutput got = run(hook(child + " & echo started; " + child, 400ms), "{}");
    EXPECT_TRUE(got.timed_out);
    EXPECT_EQ(got.exit_code, std::nullopt);
    // The bound sits between the 400 ms limit and the 30 s sleep: wide enough for a slow machine,
    // yet still failing if the run waited for a sleeper.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);  // not the sleeper's 30 s
    EXPECT_TRUE(quorvel::testing::pgrep_gone(child));
}

TEST_F(HookCommandTest, AMissingProjectFolderRunsTheHookWhereTheAgentRuns) {
    // This folder is never created, so it cannot be the working directory; the hook must start all
    // the same and still be told the missing path.
    project = s / "gone";
    const HookOutput got = run(hook("echo \"$CLAUDE_PROJECT_DIR\""), "{}");
    EXPECT_EQ(got.out, project.string() + "\n");
    EXPECT_EQ(got.exit_code, 0);
}

// Plugin hooks: the trust check runs first, within the hook's own limit, and a refusal blocks
// without ever starting the command.
TEST_F(HookCommandTest, APluginHookThatFailsItsCheckBlocksUnstarted) {
    // A verifier answers with no value to let the hook run, or with the text of its refusal.
    // `reason` is the full text expected in the blocking answer.
    struct Case {
        std::string name;
        cc_hooks::PluginVerifier verifier;
        std::optional<std::string> reason;  // none: the command runs
    };
    const std::vector<Case> cases{
        {"refused",
         [](const HookSpec&) -> async::Task<std::optional<std::string>> { co_return std::string("digest mismatch"); },
         "plugin verification failed: digest mismatch"},
        {"hangs",
         [](const HookSpec&) -> async::Task<std::optional<std::string>> {
             (void)co_await async::sleep_for(30s, async::CancelToken());
             co_return std::nullopt;
         },
         std::string(cc_hooks::kVerificationTimedOut)},
        {"no verifier", nullptr, "plugin verification failed: no verifier for plugin hooks"},
        {"trusted", [](const HookSpec&) -> async::Task<std::optional<std::string>> { co_return std::nullopt; },
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The index comes from the element's address, which works only while `c` is a reference
        // into the vector; a loop by value would break it. The markers are `ran-0` to `ran-3`.
        const std::filesystem::path marker = s / ("ran-" + std::to_string(&c - cases.data()));
        // The 500 ms cover the check as well as the command: the hanging verifier must be cut off
        // by them, and the trusted row must get through bash within them.
        HookSpec spec = hook("touch '" + marker.string() + "'; echo ran", 500ms);
        // Setting the plugin root is what makes the verifier apply to this hook.
        spec.plugin_root = s / "plugin";
        auto engine = cc_hooks::engine_from_records({"s1", project, {spec}, c.verifier});
        const HookOutput got = rt.block_on(cc_hooks::run_hook_checked(*engine, spec, "{}"));
        if (!c.reason) {
            EXPECT_EQ(got.out, "ran\n");
            EXPECT_TRUE(std::filesystem::exists(marker));
            continue;
        }
        // A refused check takes the shape of a hook's own blocking answer, exit code 2 with a JSON
        // decision, so it can be read like any other output. The text is compared exactly, hence
        // the ordered JSON with `decision` first.
        EXPECT_EQ(got.exit_code, 2);
        EXPECT_EQ(got.out, nlohmann::ordered_json({{"decision", "block"}, {"reason", *c.reason}}).dump());
        EXPECT_FALSE(std::filesystem::exists(marker));
    }
}

}  // namespace quorvel::coding::hook_command_test
