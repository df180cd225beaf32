// The rule that tells whether a goal round observed anything new.
#include "coding/runtime/goal_evidence_rule.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "goal_history_fixture.hpp"

namespace quorvel::coding::runtime::goal {
namespace {

namespace gh = goal_history;

// Checks has_new_tool_evidence, which judges the last round of a goal history against the rounds
// before it. Each table row lists tool calls by round, and rounds_of flattens them into one
// message list with a continuation message between rounds. A successful acting tool counts as new
// even when repeated, while an observing or failed call counts only if the same result has not
// been seen before.
struct RoundCall {
    std::string tool;
    std::string arguments;
    std::string output;
    bool failed = false;
};

// A goal history: the task, then one round per entry, each round opened by a continuation.
std::vector<kernel::Message> rounds_of(const std::vector<std::vector<RoundCall>>& rounds) {
    std::vector<kernel::Message> history = {gh::user("make it work")};
    int id = 0;
    for (std::size_t r = 0; r < rounds.size(); ++r) {
        // The first round follows the task message directly. Each later one starts with a
        // runtime-written user message, which marks where the round begins.
        if (r > 0) history.push_back(gh::synthetic_user("Goal not yet met: keep going"));
        for (const RoundCall& c : rounds[r])
            gh::add_call(history, "id" + std::to_string(id++), c.tool, c.arguments, c.output, c.failed);
        // Each round closes with assistant text, so a round without calls still leaves a message
        // in the history.
        history.push_back(gh::assistant("round done"));
    }
    return history;
}

TEST(GoalEvidence, NewToolEvidenceRule) {
    const RoundCall read{"read_file", R"({"path":"a.rs"})", "fn a()"};
    const RoundCall edit{"edit_file", R"({"file_path":"a.rs"})", "edited"};
    const RoundCall failed_start{"bash_start", R"({"command":"make"})", "no such command", true};
    struct Case {
        const char* name;
        std::vector<std::vector<RoundCall>> rounds;
        bool new_evidence;
    };
    // Rows differ from a neighbour in one respect. Reading a.rs twice with "fn a()" is old, but
    // "fn b()" for the same path is new; two identical edits stay new because the tool acts.
    const std::vector<Case> cases = {
        {"the first round's reads are new", {{read}}, true},
        {"the same read again is not", {{read}, {read}}, false},
        {"a read with another result is", {{read}, {{"read_file", R"({"path":"a.rs"})", "fn b()"}}}, true},
        {"a successful acting tool always is", {{edit}, {edit}}, true},
        {"a failure seen the first time is", {{read}, {failed_start}}, true},
        {"the same failure again is not", {{failed_start}, {failed_start}}, false},
        {"a round without tool results is not", {{read}, {}}, false},
        {"one new result among repeats is enough", {{read}, {read, {"grep", R"({"pattern":"x"})", "hit"}}}, true},
        {"observing tools repeat", {{{"grep", "{}", "x"}, {"glob", "{}", "y"}, {"list_directory", "{}", "z"},
                                     {"bash_poll", "{}", "status: running"}},
                                    {{"grep", "{}", "x"}, {"glob", "{}", "y"}, {"list_directory", "{}", "z"},
                                     {"bash_poll", "{}", "status: running"}}},
         false},
    };
    for (const Case& c : cases) EXPECT_EQ(has_new_tool_evidence(rounds_of(c.rounds)), c.new_evidence) << c.name;
}

TEST(GoalEvidence, NewToolEvidenceWithoutEarlierResults) {
    // Nothing observed before the segment: an observing or failed result counts as new.
    std::vector<kernel::Message> history = {gh::user("look")};
    gh::add_call(history, "r", "read_file", "{}", "x", /*failed=*/true);
    EXPECT_TRUE(has_new_tool_evidence(history));
    // Having no earlier results is not enough: without a tool result in the round there is nothing
    // to count as new.
    EXPECT_FALSE(has_new_tool_evidence(std::vector<kernel::Message>{gh::user("nothing ran")}));
}

}  // namespace
}  // namespace quorvel::coding::runtime::goal
