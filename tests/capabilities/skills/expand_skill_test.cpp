// Skill bodies expanded: session id and folder, argument forms, the appended ARGUMENTS line, and
// embedded commands that outlive their time limit.
#include "capabilities/skills/expand_skill.hpp"

#include <gtest/gtest.h>

#include "base/async/runtime.hpp"
#include "capabilities/skills/skill_command_runner.hpp"
#include "support/fake_skills.hpp"

namespace quorvel::capabilities::skills {
namespace {

TEST(ExpandSkill, ArgumentForms) {
    struct Case {
        const char* body;
        const char* arguments;
        const char* expanded;
    };
    const Case cases[] = {
        {"[$ARGUMENTS]", "a  b c", "[a  b c]"},
        {"$ARGUMENTS[1]-$ARGUMENTS[0]", "a b", "b-a"},
        {"$ARGUMENTS[2] $ARGUMENTS[] $ARGUMENTS[x]", "a b", "$ARGUMENTS[2] $ARGUMENTS[] $ARGUMENTS[x]"},
        {"$ARGUMENTS", "", ""},
        {"cost $5 or $", "a", "cost $5 or $\n\nARGUMENTS: a"},
        {"$0 then $1", "first second", "first then second\n\nARGUMENTS: first second"},
        {"body  \n\n", "  ", "body  \n\n"},
        {"id=${CLAUDE_SESSION_ID} dir=${CLAUDE_SKILL_DIR}", "", "id=s-1 dir=/skills/x"},
    };
    for (const Case& c : cases) {
        const Skill skill = quorvel::testing::make_skill({.name = "x", .body = c.body});
        EXPECT_EQ(expand_skill(skill, c.arguments, "s-1"), c.expanded) << c.body;
    }
}

TEST(ExpandSkill, CommandOutputIsNotScannedForFurtherCommands) {
    const auto skill = std::make_shared<const Skill>(
        quorvel::testing::make_skill({.name = "x", .body = "<!`one`> <!`two`> $ARGUMENTS"}));
    std::vector<std::string> ran;
    SkillCommandRunner run = [&ran](std::string command) -> async::Task<std::string> {
        ran.push_back(command);
        co_return "!`three`";
    };
    async::Runtime runtime;
    EXPECT_EQ(runtime.block_on(expand_skill_with_commands(skill, "arg", "", run)), "<!`three`> <!`three`> arg");
    EXPECT_EQ(ran, (std::vector<std::string>{"one", "two"}));
    EXPECT_EQ(embedded_commands(*skill), (std::vector<std::string>{"one", "two"}));
}

TEST(ExpandSkill, ACommandPastItsLimitIsKilledAndReported) {
    async::Runtime runtime;
    SkillCommandRunner run = shell_command_runner({}, std::chrono::seconds(1));
    EXPECT_EQ(runtime.block_on(run("echo early; sleep 30")), "[error: command timed out after 1 seconds]");
}

}  // namespace
}  // namespace quorvel::capabilities::skills
