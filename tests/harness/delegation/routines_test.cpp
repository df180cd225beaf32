// Small routines of the delegation, skills and recall rows: role files, tool and skill lookups,
// term counts and the texts of an undone turn.
#include <gtest/gtest.h>

#include "harness/recall/next_match.hpp"
#include "harness/skills/first_expanded.hpp"
#include "harness/subagent/tool_lookup.hpp"
#include "harness/team/role_file.hpp"
#include "harness/team/role_notices.hpp"
#include "harness/toolbox.hpp"
#include "../scripted.hpp"
#include "support/scratch_tree.hpp"

namespace quorvel::harness {
namespace {

// Checks small lookup and counting functions one at a time, without a session or a model. Several
// of them work as cursors: they take a directory listing or a span by reference, return the next
// hit and leave the cursor behind it. Such tests therefore call the function repeatedly on the
// same variable, and the order of these calls matters. An empty optional means that nothing is
// left or nothing fits.
TEST(RoleFiles, OnlyLowerCaseMdCountsAndTheEndStays) {
    quorvel::testing::ScratchTree tree;
    tree.file("roles/planner.md", "# planner");
    tree.file("roles/notes.txt", "x");
    tree.file("roles/REVIEWER.MD", "# reviewer");
    tree.file("roles/.md", "no stem");
    std::filesystem::directory_iterator listing(tree / "roles");
    EXPECT_EQ(team::next_role_file(listing), tree / "roles/planner.md");
    EXPECT_EQ(team::next_role_file(listing), std::nullopt);
    EXPECT_EQ(team::next_role_file(listing), std::nullopt) << "an exhausted listing stays exhausted";
}

TEST(FirstAvailableTool, SkipsMissingAndSwitchedOffTools) {
    Toolbox toolbox({}, {}, nullptr, nullptr);
    for (const char* name : {"read_file", "shell", "grep"})
        ASSERT_TRUE(seams::toolbox_insert(toolbox, "test", quorvel::harness::testing::echo_tool(name)));
    seams::switch_tools_off(toolbox, "shell");
    // The order of this list decides, not the order of insertion: web_fetch was never inserted,
    // shell is switched off, so grep wins although read_file went in first.
    const std::vector<std::string> names{"web_fetch", "shell", "grep", "read_file"};
    EXPECT_EQ(subagent::first_available_tool(names, &toolbox), "grep");
    // The first two names are the missing tool and the switched-off one, so nothing remains to
    // choose.
    EXPECT_EQ(subagent::first_available_tool(std::span(names).first(2), &toolbox), std::nullopt);
    EXPECT_EQ(subagent::first_available_tool(names, nullptr), std::nullopt);
}

struct SkillStub {
    std::string name;
    std::string body;
};

TEST(FirstExpandedSkill, DropsSkillsThatExpandToBlankText) {
    // The second body mixes ordinary white space with a no-break space, so the blank check has to
    // know more than ASCII spaces.
    const std::vector<SkillStub> skills{{"empty", ""}, {"spaces", " \n\u00a0\t"}, {"deploy", "  run $CMD\n"}, {"later", "x"}};
    // Records each call to expand, which shows how far the search went.
    std::vector<std::string> expanded;
    std::function<std::string(const SkillStub&)> expand = [&expanded](const SkillStub& s) {
        expanded.push_back(s.name);
        std::string body = s.body;
        if (auto at = body.find("$CMD"); at != std::string::npos) body.replace(at, 4, "make deploy");
        return body;
    };
    std::span<const SkillStub> remaining(skills);
    auto first = skills::first_expanded(remaining, expand);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->name, "deploy");
    EXPECT_EQ(first->body, "  run make deploy\n") << "the expansion is returned as it came";
    // "later" is absent: the search stops at the first usable skill and expands nothing beyond it.
    EXPECT_EQ(expanded, (std::vector<std::string>{"empty", "spaces", "deploy"}));
    // The first call moved the span past "deploy", so this one starts at "later" and the next
    // finds the span empty.
    EXPECT_EQ(skills::first_expanded(remaining, expand)->name, "later");
    EXPECT_EQ(skills::first_expanded(remaining, expand), std::nullopt);
}

TEST(RecallNextMatch, SkipsTextsWithoutAnyTermAndCounts) {
    const std::vector<std::string> candidates{"nothing here", "the cache: cache cache, and a lock", "",
                                              "zählt größe größe"};
    const std::vector<std::string> terms{"cache", "lock", "", "absent"};
    std::span<const std::string> remaining(candidates);
    auto first = recall::next_match(remaining, terms);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->text, candidates[1]);
    // Two different terms occur, cache three times and lock once, which makes four occurrences;
    // the empty and the absent term add nothing.
    EXPECT_EQ(first->terms_found, 2u);
    EXPECT_EQ(first->occurrences, 4u);
    EXPECT_EQ(first->chars, candidates[1].size());
    EXPECT_EQ(recall::next_match(remaining, terms), std::nullopt) << "no term in what is left; the empty term matches nothing";

    // A fresh span is needed because the calls above have used up the other one.
    std::span<const std::string> umlauts(candidates);
    const std::vector<std::string> size{"größe", "aa"};
    auto counted = recall::next_match(umlauts, size);
    ASSERT_TRUE(counted);
    EXPECT_EQ(counted->occurrences, 2u);
    // The text has 5 + 1 + 5 + 1 + 5 = 17 characters but 22 bytes in UTF-8, since ä, ö and ß take
    // two bytes each.
    EXPECT_EQ(counted->chars, 17u) << "characters, not bytes";

    const std::vector<std::string> overlapping{"aaaa"};
    std::span<const std::string> one(overlapping);
    const std::vector<std::string> aa{"aa"};
    // After the hit at 0 the count goes on at 2, giving two; counting overlaps would give three.
    EXPECT_EQ(recall::next_match(one, aa)->occurrences, 2u) << "occurrences do not overlap";
}

TEST(TextsForTurn, OnlyKindOneOfThatTurnInKeyOrder) {
    // Each key is a pair of kind and turn. For turn 3 there are entries of kinds 0, 1 and 2, and
    // only the one of kind 1 may come back.
    const team::KeyedTexts texts{{{0, 3}, "kind 0"}, {{1, 2}, "turn 2"}, {{1, 3}, "first of 3"},
                                 {{2, 3}, "kind 2"}, {{1, 4}, "turn 4"}};
    EXPECT_EQ(team::texts_for_turn(texts, 3), std::vector<std::string>{"first of 3"});
    EXPECT_EQ(team::texts_for_turn(texts, 2), std::vector<std::string>{"turn 2"});
    // A turn without entries gives an empty list, not an error.
    EXPECT_TRUE(team::texts_for_turn(texts, 9).empty());
}

}  // namespace
}  // namespace quorvel::harness
