// report_finding: which calls are refused and with what text, how an accepted call is stored,
// the running totals, the list's copy and drain, and the JSON form of a finding.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "capabilities/tools/report_finding.hpp"

namespace quorvel::capabilities::tools {
namespace {

// Sends calls to the finding reporter and checks its answers together with the list it appends to.
// This helper starts from a complete, acceptable call and applies a JSON object of overrides, so a
// case shows only what differs. The tool and the test hold the same list: calls add to it through
// the tool, and the test reads it by snapshot, which leaves it alone, or by take, which empties
// it. Refused calls must leave no trace in the list or in the running total.
std::string finding_args(std::string_view overrides) {
    nlohmann::json args = {{"title", "fix: unchecked index"},
                           {"body", "The index comes from the request and is never checked."},
                           {"priority", "P1"},
                           {"confidence", 0.8},
                           {"file_path", "src/a.cpp"},
                           {"line_start", 10},
                           {"suggestion", "check the bound"}};
    const nlohmann::json changes = nlohmann::json::parse(overrides);
    // The string "<absent>" removes a key. A marker is needed because null is an override in its
    // own right, and the tests send both forms.
    for (const auto& [key, value] : changes.items()) {
        if (value.is_string() && value.get<std::string>() == "<absent>")
            args.erase(key);
        else
            args[key] = value;
    }
    return args.dump();
}

TEST(ReportFinding, RefusalsNameTheFirstFailingCheckAndAppendNothing) {
    struct Case {
        std::string arguments;
        std::string text;
    };
    // Rows with two faults fix the order of checks: a blank title or file_path is reported ahead
    // of the priority P9. Type errors come before those checks. 4294967296 is 2^32, one more than
    // a u32 can hold, and 1e300 is too large for a 32-bit float, so it is reported as inf. A
    // refused priority is quoted back untrimmed and with its quote escaped.
    const std::vector<Case> cases = {
        {"not json", "report_finding: invalid arguments: "},
        {finding_args(R"({"confidence":"high"})"), "report_finding: invalid arguments: invalid type: string \"high\", expected f32."},
        {finding_args(R"({"line_start":"<absent>"})"), "report_finding: invalid arguments: missing field `line_start`."},
        {finding_args(R"({"line_start":-1})"), "report_finding: invalid arguments: invalid value: integer `-1`, expected u32."},
        {finding_args(R"({"line_start":4294967296})"),
         "report_finding: invalid arguments: invalid value: integer `4294967296`, expected u32."},
        {finding_args(R"({"line_end":2.5})"), "report_finding: invalid arguments: invalid type: floating point `2.5`, expected u32."},
        {finding_args(R"({"title":"   ","priority":"P9"})"), "report_finding: `title` and `body` must be non-empty."},
        {finding_args(R"({"body":"\n\t"})"), "report_finding: `title` and `body` must be non-empty."},
        {finding_args(R"({"file_path":" ","priority":"P9"})"), "report_finding: `file_path` must be non-empty."},
        {finding_args(R"({"priority":"P4"})"), "report_finding: `priority` must be one of P0|P1|P2|P3 (got \"P4\")."},
        {finding_args(R"({"priority":" high\""})"), "report_finding: `priority` must be one of P0|P1|P2|P3 (got \" high\\\"\")."},
        {finding_args(R"({"confidence":1.01})"), "report_finding: `confidence` must be in 0.0..=1.0 (got 1.01)."},
        {finding_args(R"({"confidence":-0.1})"), "report_finding: `confidence` must be in 0.0..=1.0 (got -0.1)."},
        {finding_args(R"({"confidence":1e300})"), "report_finding: `confidence` must be in 0.0..=1.0 (got inf)."},
    };
    FindingsList list = report_finding::new_findings();
    ReportFindingTool tool(list);
    for (const Case& c : cases) {
        kernel::ToolResult result = tool.run(c.arguments);
        EXPECT_TRUE(result.is_error) << c.arguments;
        // Only the start is compared, because the rest of the message is the parser's own wording.
        if (c.arguments == "not json")
            EXPECT_EQ(result.output.rfind(c.text, 0), 0u) << result.output;
        else
            EXPECT_EQ(result.output, c.text) << c.arguments;
    }
    // One list served all the calls above, so a single stored refusal would show here.
    EXPECT_TRUE(report_finding::findings_snapshot(list).empty());
}

TEST(ReportFinding, AcceptedCallsAreNormalisedAndCountedInReportOrder) {
    FindingsList list = report_finding::new_findings();
    ReportFindingTool tool(list);
    struct Case {
        std::string arguments;
        std::string text;  // empty: refused
    };
    // The priority is trimmed and upper-cased, "  p2 " becoming P2. An end of 3 before the start
    // at 10 is raised to 10, and the place is then printed without a range, while an end of 14
    // gives 10-14. Confidence is shown to two decimals, so 0.126 reads 0.13. The refused P5 sits
    // between accepted calls to show that it uses up no number: the next answer says 2 total.
    const std::vector<Case> cases = {
        {finding_args(R"({"priority":"  p2 ","confidence":1,"line_end":3,"suggestion":"<absent>"})"),
         "Recorded P2 finding (1.00 confidence) at src/a.cpp:10 — fix: unchecked index (1 total)."},
        {finding_args(R"({"priority":"P5"})"), ""},
        {finding_args(R"({"confidence":0,"line_end":null,"suggestion":null,"suggested_code":null})"),
         "Recorded P1 finding (0.00 confidence) at src/a.cpp:10 — fix: unchecked index (2 total)."},
        {finding_args(R"({"priority":"p0","confidence":0.126,"line_end":14,"suggested_code":"if (i < n) {"})"),
         "Recorded P0 finding (0.13 confidence) at src/a.cpp:10-14 — fix: unchecked index (3 total)."},
    };
    for (const Case& c : cases) {
        kernel::ToolResult result = tool.run(c.arguments);
        EXPECT_EQ(result.is_error, c.text.empty()) << c.arguments << " → " << result.output;
        if (!c.text.empty()) EXPECT_EQ(result.output, c.text);
    }
    const std::vector<Finding> kept = report_finding::findings_snapshot(list);
    // Stops the test on a wrong count, as the lines below index into the list.
    ASSERT_EQ(kept.size(), 3u);
    EXPECT_EQ(kept[0].priority, "P2");
    EXPECT_EQ(kept[0].line_end, 10u) << "an end above the start is raised to it";
    EXPECT_EQ(kept[0].suggestion, "");
    EXPECT_EQ(kept[1].line_end, 10u) << "a null end is the start";
    EXPECT_EQ(kept[2].suggested_code, "if (i < n) {");
    EXPECT_EQ(kept[2].line_end, 14u);

    EXPECT_EQ(report_finding::findings_snapshot(list), kept) << "a copy leaves the list as it was";
    // Taking returns the same findings in the same order and empties the list; taking again gives
    // an empty result, not an error.
    EXPECT_EQ(report_finding::take_findings(list), kept);
    EXPECT_TRUE(report_finding::findings_snapshot(list).empty());
    EXPECT_TRUE(report_finding::take_findings(list).empty());
}

// Four threads make 50 calls each on one tool. If adding a finding and reading the total were not
// one step, two calls could report the same number.
TEST(ReportFinding, ParallelReportersEachAppendWholeFindingsAndSeeDistinctTotals) {
    FindingsList list = report_finding::new_findings();
    ReportFindingTool tool(list);
    constexpr int kThreads = 4;
    constexpr int kEach = 50;
    // Each thread writes to its own inner vector, and the outer one is sized beforehand, so the
    // test needs no lock of its own.
    std::vector<std::vector<std::string>> answers(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            // The raw string ends right after the letter t, so thread 2 sends the title "t2".
            for (int i = 0; i < kEach; ++i)
                answers[t].push_back(tool.run(finding_args(R"({"title":"t)" + std::to_string(t) + R"("})")).output);
        });
    // The answers may be read only after all threads have been joined.
    for (auto& thread : threads) thread.join();
    // Totals run from 1 to 200, so there are 201 slots and slot 0 stays unused.
    std::vector<bool> seen(kThreads * kEach + 1, false);
    for (const auto& texts : answers)
        for (const std::string& text : texts) {
            // Searches from the end because the confidence is also in parentheses earlier in the
            // text. For "(17 total)." the number starts two characters on, and stoi stops at the
            // space.
            const std::size_t open = text.rfind(" (");
            const int total = std::stoi(text.substr(open + 2));
            // The two bounds must hold before the total is used as an index.
            ASSERT_GE(total, 1);
            ASSERT_LE(total, kThreads * kEach);
            EXPECT_FALSE(seen[total]) << "total " << total << " given twice";
            seen[total] = true;
        }
    // With 200 answers, all different and all within 1 to 200, each total was given exactly once;
    // the list must hold as many findings.
    EXPECT_EQ(report_finding::findings_snapshot(list).size(), static_cast<std::size_t>(kThreads * kEach));
}

TEST(ReportFinding, JsonFormKeepsEveryFieldInOrderWithTheShortestConfidence) {
    // The values are matched to the fields by position, so reordering the struct's fields would
    // break this line.
    Finding finding{"fix: leak", "The handle is never closed.", "P3", 0.7F, "src/b.cpp", 3, 5, "", ""};
    // Widened to double, 0.7F would print as 0.699999988079071; the shortest form that reads back
    // as the same float is 0.7. Empty strings are written out and not left out.
    EXPECT_EQ(json::dump_compact(to_json(finding)),
              R"({"title":"fix: leak","body":"The handle is never closed.","priority":"P3","confidence":0.7,)"
              R"("file_path":"src/b.cpp","line_start":3,"line_end":5,"suggestion":"","suggested_code":""})");
}

TEST(ReportFinding, SchemaAsksForTheSuggestionThatTheToolDoesNotNeed) {
    ReportFindingTool tool(report_finding::new_findings());
    const nlohmann::ordered_json schema = tool.input_schema();
    // The schema asks for "suggestion", yet a call without it is accepted, as the cases above
    // show. The array comparison also fixes the order.
    EXPECT_EQ(schema["required"], nlohmann::ordered_json::array({"title", "body", "priority", "confidence", "file_path",
                                                                  "line_start", "suggestion"}));
    EXPECT_FALSE(schema.contains("additionalProperties"));
    EXPECT_EQ(schema["properties"]["title"]["description"], "Prefixed imperative title, e.g. \"fix: unchecked unwrap on None\"");
    // Reporting counts as changing nothing, but calls still must not be run side by side.
    EXPECT_FALSE(tool.is_mutating("{}"));
    EXPECT_FALSE(tool.is_parallel_safe("{}"));
    EXPECT_EQ(tool.permission_key(R"({"a":1})"), R"({"a":1})");
}

}  // namespace
}  // namespace quorvel::capabilities::tools
