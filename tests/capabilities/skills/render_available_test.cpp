// The AVAILABLE SKILLS block: order by mention and origin, the description cap, and the two ways a
// catalogue over its byte budget is cut.
#include "capabilities/skills/render_available.hpp"

#include <gtest/gtest.h>

#include "support/fake_skills.hpp"

namespace quorvel::capabilities::skills {
namespace {

// The catalogue lines after the header and instruction text.
std::vector<std::string> catalogue_lines(const std::string& block) {
    std::vector<std::string> lines;
    std::size_t at = block.find("say why.\n");
    EXPECT_NE(at, std::string::npos);
    at += 9;
    while (at <= block.size()) {
        const std::size_t end = block.find('\n', at);
        lines.push_back(block.substr(at, end == std::string::npos ? std::string::npos : end - at));
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return lines;
}

TEST(RenderAvailable, MentionedThenOwnThenClaudeThenAgentsThenTheRest) {
    EXPECT_EQ(skills_render_available(*quorvel::testing::fake_skills({}), "anything"), std::nullopt);
    auto registry = quorvel::testing::fake_skills({
        {.name = "zeta", .description = "z", .file = "/elsewhere/zeta/SKILL.md"},
        {.name = "claude-b", .description = "c", .file = "/h/.claude/skills/claude-b/SKILL.md"},
        {.name = "agents-a", .description = "a", .file = "/h/.agents/skills/agents-a/SKILL.md"},
        {.name = "own-b", .description = "o", .file = "/h/.quorvel/skills/own-b/SKILL.md"},
        {.name = "mention", .description = "m", .file = "/elsewhere/mention/SKILL.md"},
        {.name = "lint", .description = "l", .file = "/elsewhere/lint/SKILL.md"},
    });
    registry->set_native_dirs({"/h/.quorvel"});
    const auto block = skills_render_available(*registry, "Use MENTION for releases; never run lint-all or x:lint.");
    ASSERT_TRUE(block);
    EXPECT_TRUE(block->starts_with("=== AVAILABLE SKILLS ===\nRespect explicit user requests not to load skills."));
    EXPECT_EQ(catalogue_lines(*block), (std::vector<std::string>{"- mention: m", "- own-b: o", "- claude-b: c",
                                                                 "- agents-a: a", "- lint: l", "- zeta: z"}));
}

TEST(RenderAvailable, LongDescriptionsAreCappedThenShortenedEvenly) {
    const std::string huge(5000, 'd');
    const auto capped = skills_render_available(*quorvel::testing::fake_skills({{.name = "one", .description = huge}}), "");
    ASSERT_TRUE(capped);
    EXPECT_EQ(catalogue_lines(*capped), std::vector<std::string>{"- one: " + std::string(1024, 'd') + "…"});

    std::vector<quorvel::testing::SkillSpec> many;
    for (int i = 100; i < 300; ++i) many.push_back({.name = "s" + std::to_string(i), .description = std::string(80, 'x')});
    const auto shortened = skills_render_available(*quorvel::testing::fake_skills(many), "");
    ASSERT_TRUE(shortened);
    const auto lines = catalogue_lines(*shortened);
    ASSERT_EQ(lines.size(), 201u);  // 200 entries and the note
    std::size_t bytes = 0;
    for (std::size_t i = 0; i < 200; ++i) {
        EXPECT_TRUE(lines[i].starts_with("- s")) << lines[i];
        EXPECT_NE(lines[i].find("…"), std::string::npos) << lines[i];
        bytes += lines[i].size() + 1;
    }
    EXPECT_LE(bytes, kCatalogBudget);
    EXPECT_EQ(lines[0].size(), lines[199].size());  // every entry cut to the same length
    EXPECT_TRUE(lines[200].starts_with("Skill descriptions were shortened or removed"));
}

TEST(RenderAvailable, HeadsOverTheBudgetDropTheLowerPriorityOnes) {
    std::vector<quorvel::testing::SkillSpec> many;
    for (int i = 1000; i < 1400; ++i) many.push_back({.name = "skill-" + std::to_string(i) + std::string(10, 'n')});
    const auto block = skills_render_available(*quorvel::testing::fake_skills(many), "");
    ASSERT_TRUE(block);
    const auto lines = catalogue_lines(*block);
    const std::size_t kept = lines.size() - 2;
    EXPECT_EQ(lines[0], "- skill-1000nnnnnnnnnn");
    EXPECT_TRUE(lines[kept].starts_with("Skill descriptions were shortened or removed"));
    EXPECT_EQ(lines[kept + 1], "... and " + std::to_string(400 - kept) + " more lower-priority skills not shown.");
    EXPECT_EQ(kept, 7999u / 23u);  // each head is 22 bytes and its line feed
}

}  // namespace
}  // namespace quorvel::capabilities::skills
