// Skill names resolved over a registry, warnings reported once, and configured folders checked.
#include "capabilities/skills/skill_registry.hpp"

#include <gtest/gtest.h>

#include "support/fake_skills.hpp"
#include "support/scratch_tree.hpp"

namespace quorvel::capabilities::skills {
namespace {

// Checks the registry's free functions from name lookup through to loading from disk. Each case
// builds its own registry, by fake_skills, by hand or from scratch folders, so the cases share no
// state and can run in any order. Lookups and views only read the registry, while
// take_new_warnings also changes what its next call returns, so the order of calls matters in that
// case.
TEST(SkillRegistryResolve, NamesTable) {
    // acme:deploy stands before beta:deploy on purpose: a lookup that took the first matching tail
    // would return the skill that is not user-invocable.
    const auto registry = quorvel::testing::fake_skills({
        {.name = "pdf"},
        {.name = "acme:review"},
        {.name = "acme:deploy", .user_invocable = false},
        {.name = "beta:deploy"},
        {.name = "acme:lint", .user_invocable = false},
        {.name = "beta:lint", .user_invocable = false},
    });
    struct Case {
        const char* name;
        const char* resolved;  // empty: none
    };
    const Case cases[] = {
        {"pdf", "pdf"},
        {"PDF", "pdf"},
        {"skills:pdf", "pdf"},
        {"review", "acme:review"},       // the only skill ending in ":review"
        {"Review", "acme:review"},
        {"Acme:review", ""},             // names with a colon are never guessed
        {"beta:review", ""},
        {"deploy", "beta:deploy"},       // two match; one is user-invocable
        {"lint", ""},                    // two match; neither is user-invocable
        {"view", ""},                    // a tail that is not a whole name part
        {"", ""},
    };
    for (const Case& c : cases) {
        SkillHandle got = registry::resolve(*registry, c.name);
        // A null handle is turned into an empty string, so that a miss and a resolved name can
        // share one expected column.
        EXPECT_EQ(got ? got->name : "", c.resolved) << c.name;
    }
}

TEST(SkillRegistryViews, CommandFilesStayApartFromSkills) {
    // The skills go in as b, a and are expected back as a, b, so the summaries are sorted by name.
    // The command file sits in the second list and must not add to the count of 2.
    const auto registry = quorvel::testing::fake_skills({{.name = "b", .description = "two"}, {.name = "a"}},
                                                        {{.name = "fix"}});
    EXPECT_EQ(registry::skill_count(*registry), 2u);
    EXPECT_EQ(registry::summaries(*registry), (std::vector<SkillSummary>{{"a", ""}, {"b", "two"}}));
    EXPECT_EQ(registry::resolve(*registry, "fix"), nullptr);
    ASSERT_EQ(registry::command_files(*registry).size(), 1u);
    EXPECT_EQ(registry::command_files(*registry)[0]->file, "/commands/fix.md");
}

TEST(SkillRegistryWarnings, EachProblemIsReportedOnceAndNotesNever) {
    MemorySkillRegistry registry;
    registry.push_diagnostic("/s/a/SKILL.md", "bad name");
    registry.push_diagnostic("/s/b/SKILL.md", "overridden by /t/b/SKILL.md", /*problem=*/false);
    // Taking the warnings marks them as reported, so the second call returns nothing. The later
    // push must then come back alone, without "bad name" again.
    EXPECT_EQ(registry::take_new_warnings(registry), std::vector<std::string>{"[skills] /s/a/SKILL.md: bad name"});
    EXPECT_TRUE(registry::take_new_warnings(registry).empty());
    registry.push_diagnostic("/s/c.md", "unreadable");
    EXPECT_EQ(registry::take_new_warnings(registry), std::vector<std::string>{"[skills] /s/c.md: unreadable"});
}

TEST(SkillRegistryLoad, OnlyRequiredFoldersMustExist) {
    quorvel::testing::ScratchTree tree;
    const std::filesystem::path present = tree.path() / "present";
    std::filesystem::create_directories(present);
    const std::filesystem::path gone = tree.path() / "gone";
    const std::filesystem::path optional_gone = tree.path() / "optional";
    SharedSkillRegistry loaded = registry::load_dirs_checked({present, gone, optional_gone}, {present, gone});
    EXPECT_EQ(registry::configured_dirs(*loaded), (std::vector<std::filesystem::path>{present, gone, optional_gone}));
    // The second argument of load_dirs_checked lists the required folders. Both gone and
    // optional_gone are missing, but one diagnostic is expected, because optional_gone is in the
    // first list alone.
    EXPECT_EQ(registry::diagnostics(*loaded),
              (std::vector<SkillDiagnostic>{{gone, "configured skill directory does not exist", true}}));
    EXPECT_EQ(registry::skill_count(*registry::load_dirs({present})), 0u);
}

}  // namespace
}  // namespace quorvel::capabilities::skills
