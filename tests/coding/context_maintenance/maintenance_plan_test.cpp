// Which recent tool results a request sends shorter: superseded whole-file reads and edit diffs,
// within the last 12 messages and 8,000 estimated tokens.
#include <gtest/gtest.h>

#include "coding/context_maintenance/maintenance_plan.hpp"

namespace quorvel::coding::context_maintenance {
namespace maintenance_plan_test {

using kernel::Message;
using kernel::Role;

// Feeds hand-built conversations to the planner and compares the rewrites it returns, each a
// position in the message list with its new text. Small builders make the messages, and a tool
// call is tied to its result by sharing an id. The later tests probe the planner's two limits and
// then the text checks that recognise an edit header and a complete read.
Message person(const std::string& text) { return Message{Role::User, text}; }
// One tool call per message and no text, so an answer with the same id is the only result
// belonging to it.
Message calls(const std::string& id, const std::string& tool, const std::string& args) {
    Message m{Role::Assistant, ""};
    m.tool_calls.push_back({id, tool, args});
    return m;
}
// The error flag is what keeps an otherwise shortenable text whole, as the failed read and failed
// edit cases show.
Message answer(const std::string& id, const std::string& text, bool error = false) {
    Message m{Role::Tool, text};
    m.tool_call_id = id;
    m.is_error = error;
    return m;
}
// Produces the form a complete read must have: numbers from 1 without a gap, each followed by a
// tab. With the default text a line is 15 bytes while the count has one digit.
std::string numbered_lines(int count, const std::string& body = "fn main() {}") {
    std::string out;
    for (int i = 1; i <= count; ++i) out += std::to_string(i) + "\t" + body + "\n";
    return out;
}
const std::string kWhole = numbered_lines(4);  // 4 × 15 bytes: long enough to replace
const std::string kEdit = "Edited src/a.rs (2 replacements)\n@@ -1,2 +1,2 @@\n-old\n+new\n";

// A conversation that reads `path` with `args`, then reads src/a.rs whole again.
std::vector<Message> read_twice(const std::string& args, const std::string& first_text, bool first_error = false) {
    // Puts the first read's result at position 2, the one the cases expect to be replaced. The
    // second read at position 4 is always whole and successful, so only the first varies.
    return {person("look"), calls("r1", "read_file", args), answer("r1", first_text, first_error),
            calls("r2", "read_file", R"({"file_path":"src/a.rs"})"), answer("r2", kWhole)};
}

TEST(ContextMaintenancePlan, OnlyAnOlderWholeReadOfTheSameFileOrAnEditDiffIsShortened) {
    struct Case {
        const char* name;
        std::vector<Message> messages;
        std::vector<PlannedRewrite> expected;
    };
    const std::string whole_args = R"({"file_path":"src/a.rs"})";
    // The gap case is padded with 60 letters so that its numbering, and not its length, is what
    // spares it. In the last case the edits are at 2 and 8 and the reads at 4 and 6: the walk from
    // the end gives 8, 4, 2, and 6 stays as the newest copy of the file.
    const Case cases[] = {
        {"two whole reads: the older one is superseded", read_twice(whole_args, kWhole),
         {{2, std::string(kSupersededMarker)}}},
        {"a read with an offset", read_twice(R"({"file_path":"src/a.rs","offset":3})", kWhole), {}},
        {"a read with ranges", read_twice(R"({"file_path":"src/a.rs","ranges":[[1,2]]})", kWhole), {}},
        {"a null offset still reads the whole file", read_twice(R"({"file_path":"src/a.rs","offset":null})", kWhole),
         {{2, std::string(kSupersededMarker)}}},
        {"a failed read", read_twice(whole_args, kWhole, true), {}},
        {"a read whose lines were cut", read_twice(whole_args, "1\tx... (line truncated to 2000 chars)\n" + kWhole), {}},
        {"a gap in the numbering", read_twice(whole_args, "1\ta\n3\tb\n" + std::string(60, 'c')), {}},
        {"a partial read with its continuation line", read_twice(whole_args, kWhole + "[Showing lines 1-4 of 9. ]"), {}},
        {"a different file", read_twice(R"({"file_path":"src/b.rs"})", kWhole), {}},
        {"an older read under 55 bytes", read_twice(whole_args, numbered_lines(3, "ab")), {}},
        {"the person spoke between the reads",
         {calls("r1", "read_file", whole_args), answer("r1", kWhole), person("and now?"),
          calls("r2", "read_file", whole_args), answer("r2", kWhole)},
         {}},
        {"an edit with its diff", {person("fix"), calls("e1", "edit_file", "{}"), answer("e1", kEdit)},
         {{2, "Edited src/a.rs (2 replacements)"}}},
        {"a failed edit", {person("fix"), calls("e1", "edit_file", "{}"), answer("e1", kEdit, true)}, {}},
        {"newest first", {person("go"), calls("e1", "edit_file", "{}"), answer("e1", kEdit),
                          calls("r1", "read_file", whole_args), answer("r1", kWhole),
                          calls("r2", "read_file", whole_args), answer("r2", kWhole),
                          calls("e2", "edit_file", "{}"), answer("e2", kEdit)},
         {{8, "Edited src/a.rs (2 replacements)"}, {4, std::string(kSupersededMarker)},
          {2, "Edited src/a.rs (2 replacements)"}}},
    };
    // Comparing whole vectors checks the order of the rewrites as well as their contents.
    for (const Case& c : cases) EXPECT_EQ(plan_rewrites(c.messages), c.expected) << c.name;
}

TEST(ContextMaintenancePlan, ResultsBeyondTwelveMessagesOrEightThousandTokensAreLeftAlone) {
    const std::string args = R"({"file_path":"src/a.rs"})";
    std::vector<Message> far = {calls("e1", "edit_file", "{}"), answer("e1", kEdit)};
    // Filler calls that hold nothing to shorten. With twelve of them behind it, the edit result at
    // index 1 is number 13 from the end.
    for (int i = 0; i < 12; ++i) far.push_back(calls("x" + std::to_string(i), "grep", "{}"));
    EXPECT_TRUE(plan_rewrites(far).empty()) << "the edit result is the 13th message from the end";
    // Removes one filler call, which moves the edit result to number 12 and so just inside the
    // window.
    far.erase(far.begin() + 2);
    EXPECT_EQ(plan_rewrites(far).size(), 1u) << "as the 12th it is examined";

    // A result of 32,000 bytes sits between the end and the edit: the walk stops there.
    std::vector<Message> heavy = {person("go"), calls("e1", "edit_file", "{}"), answer("e1", kEdit),
                                  calls("g1", "grep", "{}"), answer("g1", std::string(32'000, 'g'))};
    EXPECT_TRUE(plan_rewrites(heavy).empty());
    // At about four bytes a token, 32,000 bytes use up the 8,000 on their own, while 31,800 come
    // to roughly 7,950 and leave room for the short edit result.
    heavy.back().text.resize(31'800);
    EXPECT_EQ(plan_rewrites(heavy).size(), 1u);
}

TEST(ContextMaintenancePlan, EditHeadersAndWholeReads) {
    // The count must be a number above zero standing right after the bracket, and the next line
    // must begin with "@@". A header with extra words, such as the fuzzy match, is not recognised,
    // so a result like that is sent whole.
    const std::pair<std::string, bool> headers[] = {
        {"Edited a.rs (1 replacement)\n@@ -1 +1 @@", true},
        {"Edited a.rs (12 replacements)\n@@ x", true},
        {"Edited a.rs (0 replacements)\n@@ x", false},
        {"Edited a.rs (2 replacements)\n-old", false},
        {"Edited a.rs (2 replacements)", false},
        {"Edited a.rs (fuzzy whitespace match, 1 replacement)\n@@ x", false},
        {"Edited a.rs (x replacements)\n@@ x", false},
        {"Wrote a.rs (1 replacement)\n@@ x", false},
    };
    for (const auto& [text, ok] : headers) EXPECT_EQ(edit_header(text).has_value(), ok) << text;
    // A missing final newline is accepted, but an empty text is not. Numbering has to start at 1,
    // without leading zeros and with a tab after it, and a blank line without a number breaks it.
    const std::pair<std::string, bool> reads[] = {
        {"1\ta\n2\tb\n", true}, {"1\ta", true}, {"", false}, {"2\ta\n", false}, {"1 a\n", false},
        {"1\ta\n\n", false},    {"01\ta\n", false},
    };
    for (const auto& [text, ok] : reads) EXPECT_EQ(complete_read(text), ok) << text;
}

}  // namespace maintenance_plan_test
}  // namespace quorvel::coding::context_maintenance
