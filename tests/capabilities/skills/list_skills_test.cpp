// list_skills: argument checks, the case-insensitive search, paging and the entry lines.
#include <gtest/gtest.h>

#include "capabilities/skills/use_skill.hpp"
#include "support/fake_skills.hpp"

namespace quorvel::capabilities::skills {
namespace {

std::vector<quorvel::testing::SkillSpec> numbered_skills(int count) {
    std::vector<quorvel::testing::SkillSpec> out;
    for (int i = 0; i < count; ++i) {
        const std::string n = (i < 10 ? "0" : "") + std::to_string(i);
        out.push_back({.name = "tool-" + n, .description = "does " + n});
    }
    return out;
}

TEST(ListSkills, ArgumentChecks) {
    const auto registry = quorvel::testing::fake_skills({{.name = "one"}});
    struct Case {
        const char* arguments;
        const char* output_start;
        bool error;
    };
    const Case cases[] = {
        {R"({"limit":0})", "list_skills: limit must be between 1 and 50", true},
        {R"({"limit":51})", "list_skills: limit must be between 1 and 50", true},
        {R"({"limit":50})", "Available skills (1):\n- one\n", false},
        {R"({"page":2})", "list_skills: invalid arguments: unknown field `page`, expected one of `query`, `offset`, `limit`", true},
        {R"({"offset":-1})", "list_skills: invalid arguments: ", true},
        {R"({"query":3})", "list_skills: invalid arguments: ", true},
        {"not json", "list_skills: invalid arguments: ", true},
        {"{}", "Available skills (1):\n- one\n", false},
    };
    for (const Case& c : cases) {
        const kernel::ToolResult result = list_skills_call(*registry, c.arguments);
        EXPECT_EQ(result.is_error, c.error) << c.arguments;
        EXPECT_TRUE(result.output.starts_with(c.output_start)) << c.arguments << "\n" << result.output;
    }
}

TEST(ListSkills, PagesTwentyAtATimeAndNamesTheNextOffset) {
    const auto registry = quorvel::testing::fake_skills(numbered_skills(25));
    const std::string first = list_skills_call(*registry, "{}").output;
    EXPECT_TRUE(first.starts_with("Available skills (25):\n- tool-00: does 00\n")) << first;
    EXPECT_EQ(std::count(first.begin(), first.end(), '\n'), 1 + 20 + 1);
    EXPECT_TRUE(first.ends_with("- tool-19: does 19\nMore results: use query to narrow the search or offset=20 with "
                                "the same query.\n"))
        << first;

    EXPECT_EQ(list_skills_call(*registry, R"({"offset":20,"limit":3})").output,
              "Available skills (25):\n- tool-20: does 20\n- tool-21: does 21\n- tool-22: does 22\nMore results: use "
              "query to narrow the search or offset=23 with the same query.\n");
    EXPECT_EQ(list_skills_call(*registry, R"({"offset":22})").output,
              "Available skills (25):\n- tool-22: does 22\n- tool-23: does 23\n- tool-24: does 24\n");
    for (const char* beyond : {R"({"offset":25})", R"({"offset":18446744073709551615,"limit":50})"})
        EXPECT_EQ(list_skills_call(*registry, beyond).output, "Available skills (25):\n") << beyond;
}

TEST(ListSkills, SearchIgnoresCaseInNamesAndDescriptions) {
    const auto registry = quorvel::testing::fake_skills({
        {.name = "deploy-helper", .description = "ships builds"},
        {.name = "notes", .description = "Deploy notes for the team"},
        {.name = "lint", .description = "style checks"},
        {.name = "rapport", .description = "ÉCHEC des tests"},
    });
    EXPECT_EQ(list_skills_call(*registry, R"({"query":"DEPLOY"})").output,
              "Available skills (2):\n- deploy-helper: ships builds\n- notes: Deploy notes for the team\n");
    EXPECT_EQ(list_skills_call(*registry, R"({"query":"échec"})").output,
              "Available skills (1):\n- rapport: ÉCHEC des tests\n");
    const kernel::ToolResult none = list_skills_call(*registry, R"({"query":"nothing"})");
    EXPECT_FALSE(none.is_error);
    EXPECT_EQ(none.output, "Available skills (0):\n");
}

TEST(ListSkills, EntryLines) {
    const std::string exact(240, 'd');
    const std::string wide = std::string(239, 'w') + "éé";  // 241 characters, 243 bytes
    const auto registry = quorvel::testing::fake_skills({
        {.name = "a-bare"},
        {.name = "b-exact", .description = exact},
        {.name = "c-long", .description = wide},
    });
    EXPECT_EQ(list_skills_call(*registry, "{}").output, "Available skills (3):\n- a-bare\n- b-exact: " + exact +
                                                            "\n- c-long: " + std::string(239, 'w') + "é…\n");
}

TEST(ListSkills, NoSkillsLoaded) {
    const auto registry = quorvel::testing::fake_skills({}, {{.name = "a-command"}});
    const kernel::ToolResult result = list_skills_call(*registry, R"({"query":"x"})");
    EXPECT_FALSE(result.is_error);
    EXPECT_EQ(result.output, "No skills are loaded.");
}

}  // namespace
}  // namespace quorvel::capabilities::skills
