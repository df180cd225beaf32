// Which installed skill the automatic selection may load, and which bodies it refuses.
#include "harness/skills/auto_load/select.hpp"

#include <gtest/gtest.h>

#include "skill_specs.hpp"

namespace quorvel::harness::skills::auto_load {

// Opting in ranks above being a known name, and two candidates of equal rank are refused rather
// than settled by name or order: triage and zz-triage together give AmbiguousSkills.
TEST(AutoLoadSelect, PriorityAndAmbiguityDecideTheCandidate) {
    using specs::skill;
    using specs::with_auto_load;
    using specs::SkillSpec;
    const SkillSpec opted = with_auto_load(skill("triage", "anything"), SkillAutoLoad::Debugging);
    const SkillSpec second = with_auto_load(skill("zz-triage", "anything"), SkillAutoLoad::Debugging);
    const SkillSpec systematic = skill("superpowers:systematic-debugging", "Use when you hit a BUG");
    const SkillSpec workflow = skill("quorvel-workflows:debug", "调试 steps");
    // A known name does not help once the skill is switched off, so this one is ineligible
    // although its description mentions debugging.
    const SkillSpec off = with_auto_load(skill("systematic-debugging", "debug it"), SkillAutoLoad::Off);
    // The name is a known one but the description has no debugging word, which shows that the name
    // alone does not qualify.
    const SkillSpec undescribed = skill("systematic-debugging", "a writing guide");
    const SkillSpec plain = skill("debugger", "debug anything");
    struct Case {
        std::vector<SkillSpec> skills;
        std::variant<std::string, Reason> chosen;
    };
    const Case cases[] = {
        {{opted}, std::string("triage")},
        {{systematic, opted}, std::string("triage")},  // priority 2 beats 1
        {{systematic}, std::string("superpowers:systematic-debugging")},
        {{workflow}, std::string("quorvel-workflows:debug")},
        {{opted, second}, Reason::AmbiguousSkills},
        {{systematic, workflow}, Reason::AmbiguousSkills},
        {{off}, Reason::NoEligibleSkill},
        {{undescribed}, Reason::NoEligibleSkill},
        {{plain}, Reason::NoEligibleSkill},  // only known names qualify without opting in
        {{}, Reason::NoEligibleSkill},
    };
    for (const Case& c : cases) {
        auto registry = quorvel::testing::fake_skills(c.skills);
        auto got = choose_skill(*registry);
        if (const auto* skill = std::get_if<SkillHandle>(&got)) {
            // Must stay an ASSERT: std::get on the next line throws if the case expected a Reason.
            ASSERT_TRUE(std::holds_alternative<std::string>(c.chosen)) << (*skill)->name;
            EXPECT_EQ((*skill)->name, std::get<std::string>(c.chosen));
        } else {
            // Wrapping the reason in the variant lets a case that expected a name fail as a plain
            // mismatch instead of throwing from std::get.
            EXPECT_EQ(c.chosen, (std::variant<std::string, Reason>(std::get<Reason>(got))));
        }
    }
}

TEST(AutoLoadSelect, BodiesThatRunCommandsOrNeedArgumentsAreRefused) {
    struct Case {
        std::string body;
        SkillArgs args;
        std::optional<Reason> problem;
    };
    // Near misses pass: in "$ 5" a space follows the dollar sign, and in "`code`!" the mark comes
    // after the backticks, not before them. The size limit is inclusive, so 12,288 bytes pass and
    // 12,289 do not.
    const Case cases[] = {
        {"1. reproduce\n2. bisect", SkillArgs::Unset, std::nullopt},
        {"costs $ 5 and `code`!", SkillArgs::Optional, std::nullopt},
        {"status: !`git status`", SkillArgs::Unset, Reason::DynamicShell},
        {"look at $ARGUMENTS", SkillArgs::Unset, Reason::ArgumentsRequired},
        {"first file: $1", SkillArgs::Unset, Reason::ArgumentsRequired},
        {"plain", SkillArgs::Required, Reason::ArgumentsRequired},
        {std::string(12288, 'x'), SkillArgs::Unset, std::nullopt},
        {std::string(12289, 'x'), SkillArgs::Unset, Reason::BodyBudget},
    };
    for (const Case& c : cases) {
        Skill skill;
        skill.name = "s";
        skill.body = c.body;
        skill.args = c.args;
        // Only the first 40 characters go into a failure message, as two of the bodies are over
        // 12,000 bytes long.
        EXPECT_EQ(body_problem(skill), c.problem) << c.body.substr(0, 40);
    }
}

}  // namespace quorvel::harness::skills::auto_load
