// The repeat fuse and the tool-loop guard: signatures, live polls, warnings, and whole turns that
// repeat themselves, per agent.
#include <gtest/gtest.h>

#include "../fixture.hpp"
#include "../scripted.hpp"
#include "base/async/runtime.hpp"
#include "capabilities/provider/llm_seam.hpp"
#include "harness/plugins/agent_loop.hpp"
#include "harness/plugins/loop_guards.hpp"
#include "harness/plugins/policy_rows.hpp"
#include "harness/toolbox.hpp"

namespace quorvel::harness {
namespace {

using namespace testing;
using kernel::StopReason;
using kernel::ToolCall;
using kernel::ToolResult;
namespace lg = loop_guards;

// Round signatures are what make two rounds count as the same. The calls are passed as read, grep
// but come out as grep, read, so they are put in a fixed order first, and ids are left out because
// a model gives each repeated call a new one. A single changed argument must still give a
// different signature.
TEST(LoopGuardSignatures, RoundSignatureIgnoresOrderAndIds) {
    const ToolCall a{"1", "read", R"({"p":1})"}, b{"2", "grep", R"({"q":"x"})"};
    const ToolCall a_other_id{"9", "read", R"({"p":1})"}, a_changed{"1", "read", R"({"p":2})"};
    EXPECT_EQ(lg::round_signature({a, b}), lg::round_signature({b, a_other_id}));
    EXPECT_NE(lg::round_signature({a, b}), lg::round_signature({a_changed, b}));
    // The length is spelled out because the literal holds NUL bytes, and a plain C string would
    // end after `grep`. It adds up as 4 + 1 + 9 for grep, 1 for the \x01 between calls, and 4 + 1
    // + 7 for read, which makes 27.
    EXPECT_EQ(lg::round_signature({a, b}), std::string("grep\0{\"q\":\"x\"}\x01read\0{\"p\":1}", 27));
    // The separator keeps a name from running into its arguments.
    EXPECT_NE(lg::round_signature({ToolCall{"1", "ab", "c"}}), lg::round_signature({ToolCall{"1", "a", "bc"}}));
    // The single-call form joins name and arguments with `::` instead of a NUL, and leaves the id
    // out as well.
    EXPECT_EQ(lg::call_signature(a), R"(read::{"p":1})");
}

// A live poll is a `bash_poll` that succeeded, whose arguments parse as JSON and whose output says
// something is still running. The wait may be absent or null. When given it must be an integer,
// and the table accepts 1000 and refuses 500. The status must be the last line, though a trailing
// line ending after it is allowed.
TEST(LoopGuardSignatures, LivePollTable) {
    // With this suffix an exited status still counts as live, and the same status without it does
    // not. The text has to match what the predicate looks for, dash included.
    const std::string still = "; what it started is still running and writing here — keep polling, or stop it with bash_kill";
    struct Case {
        const char* name;
        std::string tool, args, output;
        bool is_error;
        bool want;
    } cases[] = {
        {"running, no wait", "bash_poll", "{}", "output\nstatus: running", false, true},
        {"running, wait 1000", "bash_poll", R"({"wait_ms":1000})", "status: running\n", false, true},
        {"running, wait null", "bash_poll", R"({"wait_ms":null})", "status: running", false, true},
        {"running, wait 500", "bash_poll", R"({"wait_ms":500})", "status: running", false, false},
        {"wait not an integer", "bash_poll", R"({"wait_ms":1500.5})", "status: running", false, false},
        {"CRLF last line", "bash_poll", "{}", "x\r\nstatus: running\r\n", false, true},
        {"exited, starter still running", "bash_poll", "{}", "status: exited (code 0)" + still, false, true},
        {"exited plainly", "bash_poll", "{}", "status: exited (code 0)", false, false},
        {"running not on the last line", "bash_poll", "{}", "status: running\nmore", false, false},
        {"an error", "bash_poll", "{}", "status: running", true, false},
        {"arguments not JSON", "bash_poll", "{", "status: running", false, false},
        {"another tool", "bash", "{}", "status: running", false, false},
    };
    // The row name is streamed into the failure because the expectation itself would not tell
    // which row broke.
    for (const Case& c : cases)
        EXPECT_EQ(lg::is_live_poll(ToolCall{"1", c.tool, c.args}, ToolResult{"1", c.output, {}, c.is_error}), c.want)
            << c.name;
}

TEST(LoopGuardSignatures, TodowriteReasonsAndWarnings) {
    // The status is trimmed before it is quoted, so `  done \t` is reported as `done`.
    EXPECT_EQ(lg::todowrite_reason(R"({"action":"update","id":3,"status":"  done \t"})"),
              "The unchanged result above has already reported Todo #3 as `done`. Because this update only sets that "
              "status, this repeat made no logical state change.");
    EXPECT_EQ(lg::todowrite_reason(R"({"todos":[]})"),
              "The unchanged result above has already reported this full todo list. Replacing it with the identical "
              "list again made no logical state change.");
    // None of these gives a reason: an `add` action even with a list, a negative id, a status that
    // is blank after trimming, an id without an action, JSON that is not an object, and text that
    // is not JSON.
    for (const char* none : {R"({"action":"add","todos":[]})", R"({"action":"update","id":-1,"status":"x"})",
                             R"({"action":"update","id":3,"status":"  "})", R"({"id":3})", "[1]", "not json"})
        EXPECT_FALSE(lg::todowrite_reason(none)) << none;
    const std::string todo = lg::guard_warning(ToolCall{"1", "todowrite", R"({"todos":[]})"}, 3);
    EXPECT_TRUE(todo.starts_with("\n\n[tool-loop guard] This is identical successful `todowrite` call 3. The unchanged"));
    EXPECT_EQ(lg::guard_warning(ToolCall{"1", "grep", "{}"}, 3),
              "\n\n[tool-loop guard] This is call 3 with the same arguments and the same result. The result above is "
              "unchanged, so another identical call will not make progress. Do NOT call `grep` with these arguments "
              "again this turn. Change approach, use different arguments, or finish without another tool call.");
    // The stop text has no leading blank line, since it takes the place of the output instead of
    // following it.
    EXPECT_EQ(lg::guard_stop_text(ToolCall{"1", "grep", "{}"}, 4),
              "[tool-loop guard] `grep` returned the same result 4 times. Stopping: repeating it will not make progress.");
}

// Runs whole turns against a scripted provider and one echo tool. A test calls start() first,
// which fills the services and builds the driver, then mount() for the guard under test, then
// turn() as often as it needs. The guard's state outlives a turn, so a test can spread repeats
// over several.
class LoopGuardTurns : public HarnessFixture {
protected:
    async::Runtime rt{async::RuntimeOptions{2}};
    std::shared_ptr<Toolbox> toolbox =
        std::make_shared<Toolbox>(std::vector<std::string>{}, std::vector<std::string>{}, nullptr, nullptr);
    std::shared_ptr<ScriptedProvider> provider;
    std::shared_ptr<AgentLoopDriver> driver;
    std::shared_ptr<ScriptedTool> tool;

    // ASSERT macros can only return from a void function, so the provider, tool and driver are
    // handed to the test through members.
    void start(std::vector<Script> scripts) {
        provider = std::make_shared<ScriptedProvider>(std::move(scripts));
        ASSERT_TRUE(plexus::service::fill<plexus::seams::Llm>(root, std::make_shared<plexus::Provider>(provider)));
        ASSERT_TRUE(plexus::service::fill<plexus::seams::Tools>(root, toolbox));
        // The echo tool answers with its name and arguments, as in `grep got {"q":"x"}`, so equal
        // arguments also give equal results and both kinds of repeat can be tested with it.
        tool = echo_tool("grep");
        ASSERT_TRUE(seams::toolbox_insert(*toolbox, "test", tool));
        LoopRow row;
        row.working_dir = "/work";
        driver = agent_loop::build_driver(root, row);
    }
    // An empty configuration leaves the row on its own thresholds, which the tests below pin at 3
    // and 6 for the fuse and at 3 and 4 for the guard.
    void mount(const std::shared_ptr<plexus::Plugin>& row, std::string_view config = "") {
        ASSERT_TRUE(rt.block_on(row->mount(root, config_of(config))));
    }
    // The prompt has to be queued before the driver runs, as run_turn is given only the agent.
    TurnOutcome turn(const AgentRef& a, const std::string& prompt) {
        agent::send(*a, prompt);
        return rt.block_on(driver->run_turn(a));
    }
    // Each round gets its own call id, c0, c1 and so on, while name and arguments stay equal, so a
    // guard that compared ids would not see a repeat.
    static std::vector<Script> repeating(int rounds, const std::string& args = R"({"q":"x"})") {
        std::vector<Script> scripts;
        for (int i = 0; i < rounds; ++i) scripts.push_back(tool_reply("c" + std::to_string(i), "grep", args));
        return scripts;
    }
};

// The script holds six tool calls and no closing text, so the turn can end as a detected loop only
// if the fuse trips.
TEST_F(LoopGuardTurns, RepeatFuseNudgesOnceAfterTheThirdRoundAndStopsAtTheSixth) {
    start(repeating(6));
    mount(policy::repeat_fuse_row());
    auto a = make("a");
    TurnOutcome out = turn(a, "go");
    EXPECT_EQ(out.stop, StopReason::ToolLoopDetected);
    EXPECT_EQ(out.steps, 6u);
    const auto seen = provider->seen();
    ASSERT_EQ(seen.size(), 6u);
    // Counts the nudge among the messages of one request. The index starts at zero, so 2 is the
    // third request, sent before the third repeat has finished.
    auto nudges_in = [&](std::size_t request) {
        int n = 0;
        for (const kernel::Message& m : seen[request].messages) n += m.text == lg::kNudgeText;
        return n;
    };
    EXPECT_EQ(nudges_in(2), 0);
    EXPECT_EQ(nudges_in(3), 1);  // committed with the third step's end, so the fourth request carries it
    // Still one after two more repeats: the nudge stays in the history and is not added again.
    EXPECT_EQ(nudges_in(5), 1);
}

TEST_F(LoopGuardTurns, RepeatsAreCountedPerAgent) {
    // Agent a repeats three rounds, b does something else in between, then a repeats three more.
    std::vector<Script> scripts = repeating(3);
    // The text reply ends a's first turn with its count at three. It must not clear the count, or
    // the last turn could not reach six.
    scripts.push_back(text_reply("a pauses"));
    scripts.push_back(tool_reply("b1", "grep", R"({"q":"other"})"));
    scripts.push_back(text_reply("b done"));
    // The range-for keeps the temporary vector alive for the whole loop, so its elements can be
    // moved out.
    for (Script& s : repeating(3)) scripts.push_back(std::move(s));
    start(std::move(scripts));
    mount(policy::repeat_fuse_row());
    auto a = make("a");
    auto b = make("b");
    EXPECT_EQ(turn(a, "go").stop, StopReason::Stopped);
    EXPECT_EQ(turn(b, "go").stop, StopReason::Stopped);
    // The repeat count carries over from a's first turn, 3 + 3 = 6, while steps counts this turn
    // alone and so is 3. Had b's different call touched a's count, this turn would not stop here.
    TurnOutcome again = turn(a, "again");
    EXPECT_EQ(again.stop, StopReason::ToolLoopDetected);
    EXPECT_EQ(again.steps, 3u);
}

// Five equal rounds stay one short of the stop. The sixth tool round has other arguments and
// starts again at one, so the turn reaches its text reply. If it had counted on, it would have
// been stopped at six.
TEST_F(LoopGuardTurns, ChangedArgumentsStartTheCountAgain) {
    std::vector<Script> scripts = repeating(5);
    scripts.push_back(tool_reply("d", "grep", R"({"q":"y"})"));
    scripts.push_back(text_reply("done"));
    start(std::move(scripts));
    mount(policy::repeat_fuse_row());
    EXPECT_EQ(turn(make("a"), "go").stop, StopReason::Stopped);
}

TEST_F(LoopGuardTurns, GuardWarnsAtTheThirdIdenticalResultAndStopsAtTheFourth) {
    start(repeating(4));
    mount(policy::tool_loop_guard_row());
    auto a = make("a");
    TurnOutcome out = turn(a, "go");
    EXPECT_EQ(out.stop, StopReason::ToolLoopDetected);
    std::vector<std::string> outputs;
    // The outputs are read from the session log because the turn ends with the fourth result, and
    // no later request carries it to the provider.
    for (const LogRecord& r : session::log_events(*a->session()))
        if (auto* t = std::get_if<ev::ToolResultLogged>(&r.event)) outputs.push_back(t->content);
    ASSERT_EQ(outputs.size(), 4u);
    EXPECT_EQ(outputs[1], R"(grep got {"q":"x"})");
    // The warning follows the tool's own output, which stays readable. The call built here has an
    // empty id, so the text cannot depend on it.
    EXPECT_EQ(outputs[2], std::string(R"(grep got {"q":"x"})") + lg::guard_warning(ToolCall{"", "grep", R"({"q":"x"})"}, 3));
    // On the fourth repeat the output is replaced altogether. Empty arguments give the same text
    // here because the stop text names only the tool and the count.
    EXPECT_EQ(outputs[3], lg::guard_stop_text(ToolCall{"", "grep", ""}, 4));
}

// Thresholds are checked at mount, before any turn runs, so an empty script is enough. Equal
// values are refused too, as 6 and 6 would leave no round between the nudge and the stop.
TEST_F(LoopGuardTurns, MountRefusesThresholdsInTheWrongOrder) {
    start({});
    struct Case {
        std::shared_ptr<plexus::Plugin> row;
        const char* config;
        const char* want;
    } cases[] = {
        {policy::repeat_fuse_row(), "nudge_at = 6\nstop_at = 6", "nudge_at must be lower than stop_at"},
        {policy::tool_loop_guard_row(), "warn_after = 4\nstop_after = 3", "warn_after must be lower than stop_after"},
        {policy::repeat_fuse_row(), "stop_at = -1", "bad config: "},
    };
    for (const Case& c : cases) {
        // Calls the row directly, since the fixture's mount() asserts success.
        auto mounted = rt.block_on(c.row->mount(root, config_of(c.config)));
        ASSERT_FALSE(mounted) << c.config;
        EXPECT_TRUE(mounted.error().to_string().starts_with(c.want)) << mounted.error().to_string();
    }
}

}  // namespace
}  // namespace quorvel::harness
