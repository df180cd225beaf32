// use_skill: argument errors, unknown names, the location reminder, embedded commands run through
// sh, and calls that embed commands counting as changing something.
#include "capabilities/skills/use_skill.hpp"

#include <future>

#include <gtest/gtest.h>

#include "capabilities/tools/tool_support.hpp"
#include "support/fake_skills.hpp"
#include "support/process_probe.hpp"

namespace quorvel::capabilities::skills {
namespace {

// Runs use_skill against fake registries and checks the text that reaches the model. A call parses
// its JSON, resolves the name, fills in the arguments, runs the embedded commands through sh in
// the working folder and returns the expanded body, with a location reminder in front for skill
// files. The fixture builds a new tool for each call, while the harness keeps one working tree and
// one runtime for the whole test. The cancellation test bypasses the call helper, because it needs
// its own context and a second thread.
class UseSkillTest : public ::testing::Test {
protected:
    kernel::ToolResult call(const SharedSkillRegistry& registry, const std::string& arguments) {
        UseSkillTool tool(registry);
        return harness_.call(tool, arguments);
    }
    quorvel::testing::ToolHarness harness_;
};

const std::string kReminderHead = "<system-reminder>\nThis skill is installed at: /skills/fix\n";

TEST_F(UseSkillTest, ArgumentAndNameErrors) {
    const auto registry = quorvel::testing::fake_skills({{.name = "deploy"}, {.name = "fix"}});
    const auto empty = quorvel::testing::fake_skills({});
    const std::string tail = ". Do not guess another skill name; use an exact available name or continue without a skill";
    struct Case {
        SharedSkillRegistry registry;
        const char* arguments;
        std::string output;
    };
    // Each output is compared as a prefix. The last row can therefore stop after "invalid
    // arguments: " and leave the wording for a wrongly typed name open, while the others spell out
    // the whole message.
    const Case cases[] = {
        {registry, R"({"name":"fxi"})", "use_skill: skill 'fxi' not found. Available: deploy, fix" + tail},
        {empty, R"({"name":"fix"})", "use_skill: skill 'fix' not found. Available: (none)" + tail},
        {registry, R"({"arguments":"x"})",
         "use_skill: invalid arguments: missing field `name`. Expected {\"name\":\"<skill>\"}."},
        {registry, R"({"name":7})", "use_skill: invalid arguments: "},
    };
    for (const Case& c : cases) {
        const kernel::ToolResult result = call(c.registry, c.arguments);
        EXPECT_TRUE(result.is_error) << c.arguments;
        EXPECT_TRUE(result.output.starts_with(c.output)) << c.arguments << "\n" << result.output;
    }
}

TEST_F(UseSkillTest, SkillFilesGetTheLocationReminderAndCommandFilesDoNot) {
    // The two bodies show both ways arguments get in. "Fix: $ARGUMENTS." has a placeholder, which
    // becomes "the build"; "Run it" has none, so "now" is appended after a blank line under an
    // ARGUMENTS label.
    const auto registry = quorvel::testing::fake_skills({
        {.name = "fix", .body = "Fix: $ARGUMENTS."},
        {.name = "cmd", .body = "Run it", .file = "/commands/cmd.md"},
    });
    // The name is matched without regard to case, and the unknown field page is ignored instead of
    // being an error.
    const kernel::ToolResult fix = call(registry, R"({"name":"FIX","arguments":"the build","page":1})");
    EXPECT_FALSE(fix.is_error);
    EXPECT_TRUE(fix.output.starts_with(kReminderHead)) << fix.output;
    EXPECT_TRUE(fix.output.ends_with("</system-reminder>\n\nFix: the build.")) << fix.output;

    EXPECT_EQ(call(registry, R"({"name":"cmd"})").output, "Run it");
    EXPECT_EQ(call(registry, R"({"name":"cmd","arguments":"now"})").output, "Run it\n\nARGUMENTS: now");
}

TEST_F(UseSkillTest, EmbeddedCommandsRunInTheWorkingFolder) {
    // The command reads marker.txt by a relative path, so it finds the file only if sh starts in
    // the harness's tree.
    harness_.tree.file("marker.txt", "found\n");
    const auto registry = quorvel::testing::fake_skills({{
        .name = "probe",
        .body = "A !`cat marker.txt` B !`echo out; echo ' err ' >&2; exit 3` C !`echo quiet >&2` D !`unclosed",
        .file = "/commands/probe.md",
    }});
    // Output is trimmed before it replaces the command, so "found\n" becomes "found". The second
    // command exits with 3, and its trimmed stderr follows stdout on a new line. The third
    // succeeds, so its stderr is dropped and nothing remains between the two blanks after C. An
    // opening without a closing backtick stays as it is written.
    EXPECT_EQ(call(registry, R"({"name":"probe"})").output, "A found B out\nerr C  D !`unclosed");
}

TEST_F(UseSkillTest, OnlyCallsOfSkillsThatEmbedCommandsChangeSomething) {
    // The plain body has backticks and an exclamation mark, but never the two side by side in the
    // order that opens a command.
    const auto registry = quorvel::testing::fake_skills({
        {.name = "plain", .body = "Read `README.md` first!"},
        {.name = "shell", .body = "Status: !`git status`"},
    });
    const UseSkillTool tool(registry);
    EXPECT_TRUE(tool.is_mutating(R"({"name":"shell"})"));
    EXPECT_FALSE(tool.is_mutating(R"({"name":"plain"})"));
    EXPECT_FALSE(tool.is_mutating(R"({"name":"missing"})"));
    // An unknown name or unreadable arguments lead to no skill body, so there is no command that
    // could change something.
    EXPECT_FALSE(tool.is_mutating("not json"));
}

TEST_F(UseSkillTest, CancellingTheCallStopsItsEmbeddedCommandAndItsChildren) {
    const std::string sleeping = quorvel::testing::sleeper(3005);
    // The first command puts its sleeper in the background and waits, which makes the sleeper a
    // child of the shell. Killing the shell alone would leave it running. The differing numbers
    // let the process searches tell the two commands apart.
    const auto registry = quorvel::testing::fake_skills({{
        .name = "slow",
        .body = "Before !`" + sleeping + " & wait` after !`" + quorvel::testing::sleeper(3006) + "`",
        .file = "/commands/slow.md",
    }});
    UseSkillTool tool(registry);
    kernel::ToolContext context{harness_.tree.path(), nullptr, async::CancelToken()};
    // The lambda holds the tool and context by reference while block_on occupies the other thread.
    // Both are declared earlier, so they outlive the future.
    auto answer = std::async(std::launch::async, [&] {
        return harness_.runtime.block_on(tool.execute(R"({"name":"slow"})", context));
    });
    // Wait until the sleeper is seen running. Cancelling earlier could end the call before any
    // process exists, and the check for its children would prove nothing.
    ASSERT_EQ(quorvel::testing::pgrep_started(sleeping).size(), 1u);
    context.cancel.cancel();
    const kernel::ToolResult result = answer.get();
    EXPECT_TRUE(result.is_error);
    EXPECT_EQ(result.output, "use_skill: expansion task failed");
    EXPECT_TRUE(quorvel::testing::pgrep_gone(sleeping));
    // The second command comes after the first in the body and must never have been started once
    // the call was cancelled.
    EXPECT_TRUE(quorvel::testing::pgrep(quorvel::testing::sleeper(3006)).empty());
}

TEST(SkillTools, UseSkillIsRegisteredBeforeListSkills) {
    const auto registry = quorvel::testing::fake_skills({});
    std::vector<std::string> names;
    for (const kernel::ToolHandle& tool : skill_tools(registry)) names.push_back(tool->name());
    EXPECT_EQ(names, (std::vector<std::string>{"use_skill", "list_skills"}));
}

}  // namespace
}  // namespace quorvel::capabilities::skills
