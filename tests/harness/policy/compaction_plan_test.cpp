// What history compaction covers: the summary plan of older turns, the model-free summary and how
// it folds an earlier one, the digests an overflow asks for, and the budget checked before sending.
#include <gtest/gtest.h>

#include "../fixture.hpp"
#include "harness/plugins/compaction_plan.hpp"
#include "harness/plugins/compaction_rows.hpp"
#include "kernel/message_assembly.hpp"

namespace quorvel::harness {
namespace compaction_plan_test {

namespace cev = kernel::session::ev;
using compaction::SummaryPlan;
using kernel::session::InjectionOrigin;

// Stands in for a session log. `add` hands out the seq and `turn` writes the records of one whole
// turn, so a test can compare the seqs it got back with the `through` and `seq` values in a plan.
struct PlanLog {
    std::vector<LogRecord> records;
    std::uint64_t add(SessionEvent event) {
        // Seqs start at 1 without gaps, so the record with seq n sits at records[n - 1]. The
        // digest test depends on this when it edits records[3] and then expects a rewrite of seq
        // 4.
        const std::uint64_t seq = records.size() + 1;
        records.push_back(testing::record(seq, std::move(event)));
        return seq;
    }
    // A turn: the person's text, a reply calling `tools` (each answered with `result`), a last reply.
    std::uint64_t turn(std::uint64_t n, const std::string& asked, const std::vector<std::string>& tools = {},
                       const std::string& result = "ok") {
        // A turn without tools is three records and a turn with k tools is 4 + k. Turn 1 with
        // three tools therefore ends at seq 7, and that last seq is what the caller gets back.
        add(cev::TurnStart{n});
        add(cev::UserMessage{n, asked, {}});
        if (!tools.empty()) {
            std::vector<kernel::ToolCall> calls;
            // Ids are built from turn and position (`c1_0`, `c1_1`), so they stay distinct as long
            // as the turn numbers do. The test of reused ids needs the opposite and adds its
            // records by hand.
            for (std::size_t i = 0; i < tools.size(); ++i)
                calls.push_back({"c" + std::to_string(n) + "_" + std::to_string(i), tools[i], "{}"});
            add(cev::AssistantMessage{n, 1, "", "", calls, {}, {}});
            for (const auto& call : calls) add(cev::ToolResultLogged{n, 1, call.id, result, false, {}});
        }
        return add(cev::AssistantMessage{n, 2, "done " + std::to_string(n), "", {}, {}, {}});
    }
};

TEST(SummaryPlanOf, KeepsTheRecentTurnsAndCoversOnlyWhatNoEarlierCompactionDid) {
    PlanLog log;
    const std::uint64_t end1 = log.turn(1, "fix the build", {"bash", "read_file", "bash"});
    log.turn(2, "now the tests", {"grep"});
    log.turn(3, "ship it");

    EXPECT_FALSE(compaction::plan_summary(log.records, 2, 2)) << "keep_turns 2 in turn 2 leaves nothing older";
    // Turns up to 3 - 2 = 1 count as old, so the plan covers turn 1 and goes through its last
    // record, seq 7. bash was called twice there but is listed once.
    auto plan = compaction::plan_summary(log.records, 3, 2);
    ASSERT_TRUE(plan);
    EXPECT_EQ(*plan, (SummaryPlan{{}, {"fix the build"}, {"bash", "read_file"}, end1}));

    // After a compaction through turn 1, its summary is carried and only turn 2 is new.
    const std::uint64_t compacted = log.add(cev::Compacted{3, end1, "EARLIER", 0});
    // The origin makes this note count as summary text: it has to come back in `carried`, after
    // the compaction's own summary, and not among the `asked` lines.
    log.add(cev::Injected{3, "noted before", InjectionOrigin::simple(InjectionOrigin::Kind::CompactionSummary)});
    log.turn(4, "and the docs");
    // Now 5 - 2 = 3, so turns 1 to 3 are old, and the compaction has already covered turn 1 up to
    // seq 7. That leaves the requests of turns 2 and 3 as new. Turn 3 ends at seq 15, but the
    // compaction (16) and the note (17) also carry turn number 3, which moves `through` to 17.
    plan = compaction::plan_summary(log.records, 5, 2);
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->carried, (std::vector<std::string>{"EARLIER", "noted before"}));
    EXPECT_EQ(plan->asked, (std::vector<std::string>{"now the tests", "ship it"}));
    EXPECT_EQ(plan->tools, (std::vector<std::string>{"grep"}));
    EXPECT_EQ(plan->through, compacted + 1);  // turn 3's records end with the injected note
}

TEST(SummaryPlanOf, UndoneTurnsAndEmptyRangesGiveNoPlanAndLongRequestsAreCut) {
    PlanLog undone;
    undone.turn(1, "try something", {"bash"});
    // The records of the undone turn stay in the log, so the plan has to skip its request and its
    // bash call itself. Turns 2 and 3 are kept, which leaves nothing to cover.
    undone.add(cev::Interrupted{1, true});
    undone.turn(2, "b");
    undone.turn(3, "c");
    EXPECT_FALSE(compaction::plan_summary(undone.records, 3, 2)) << "the only older turn was undone";

    PlanLog long_request;
    // The accented letter is the 200th character and takes two bytes in UTF-8. A cut at 200 bytes
    // would split it, whereas a cut at 200 characters keeps it whole and then adds the ellipsis,
    // as expected below.
    const std::string asked = std::string(199, 'a') + "\u00e9" + std::string(50, 'z');  // 250 characters
    long_request.turn(1, asked);
    long_request.turn(2, "b");
    auto plan = compaction::plan_summary(long_request.records, 2, 1);
    ASSERT_TRUE(plan);
    ASSERT_EQ(plan->asked.size(), 1u);
    EXPECT_EQ(plan->asked[0], std::string(199, 'a') + "\u00e9\u2026");

    EXPECT_FALSE(compaction::plan_summary({}, 5, 2)) << "no records at all";
}

// Builds the expected text piece by piece in the order the summary uses: prefix, header, count of
// omitted requests, asked lines, tools, footer. It prints the tools in the order given, so callers
// must pass them sorted.
std::string summary_of(std::vector<std::string> asked, std::vector<std::string> tools, std::uint64_t omitted = 0,
                       std::string prefix = "") {
    std::string out = prefix.empty() ? "" : prefix + "\n\n";
    out += compaction::kSummaryHeader;
    if (omitted) out += "- (" + std::to_string(omitted) + " earlier requests not listed)\n";
    for (const auto& a : asked) out += "- " + a + "\n";
    if (!tools.empty()) {
        out += "Tools used: ";
        for (std::size_t i = 0; i < tools.size(); ++i) out += (i ? ", " : "") + tools[i];
        out += "\n";
    }
    return out + std::string(compaction::kSummaryFooter);
}

// Both ends are included: numbered("old ", 6, 30) gives 25 lines.
std::vector<std::string> numbered(const std::string& stem, int from, int to) {
    std::vector<std::string> out;
    for (int i = from; i <= to; ++i) out.push_back(stem + std::to_string(i));
    return out;
}

TEST(ModelFreeSummary, FoldsEarlierSummariesInsteadOfNestingThem) {
    struct Case {
        const char* name;
        SummaryPlan plan;
        std::string expected;
    };
    const std::string first = summary_of({"fix the build"}, {"bash", "read_file"});
    // A summary that has already dropped five requests. Folding it again must read that count back
    // out of the text and add to it.
    const std::string capped = summary_of(numbered("old ", 1, 30), {"grep"}, 5);
    // The order of the rows matters, since the check after the loop picks the merge case by its
    // index. In that case bash comes from both sides and is listed once, and the joined tools are
    // sorted by name.
    const Case cases[] = {
        {"a first summary", {{}, {"fix the build"}, {"read_file", "bash"}, 9}, first},
        {"merge: asked lines and tools joined, one header",
         {{first}, {"now the tests"}, {"cargo", "bash"}, 20},
         summary_of({"fix the build", "now the tests"}, {"bash", "cargo", "read_file"})},
        {"40 lines: the oldest dropped and counted with the earlier omission",
         {{capped}, numbered("new ", 1, 15), {}, 30},
         summary_of([] {
             // 30 old lines and 15 new ones make 45, five over the limit of 40. So old 1 to old 5
             // go, 25 + 15 = 40 lines remain, and the count becomes 5 + 5 = 10.
             auto kept = numbered("old ", 6, 30);
             auto fresh = numbered("new ", 1, 15);
             kept.insert(kept.end(), fresh.begin(), fresh.end());
             return kept;
         }(),
                    {"grep"}, 10)},
        {"a text that is not a summary becomes a prefix; blank ones vanish",
         {{"  handover from the model  ", "   "}, {"go on"}, {}, 4},
         summary_of({"go on"}, {}, 0, "handover from the model")},
        {"a prefix before an earlier summary's header is kept",
         {{"note\n\n" + first}, {}, {"zsh"}, 4},
         summary_of({"fix the build"}, {"bash", "read_file", "zsh"}, 0, "note")},
    };
    for (const Case& c : cases) EXPECT_EQ(compaction::model_free_summary(c.plan), c.expected) << c.name;

    // Folding a folded summary again changes nothing but what is new.
    const std::string twice = compaction::model_free_summary({{compaction::model_free_summary(cases[1].plan)}, {}, {}, 1});
    EXPECT_EQ(twice, cases[1].expected);
}

TEST(ModelFreeSummary, NotesForTheUtilityModelSayWhatCameAfterTheCarriedSummary) {
    // The carried text is trimmed, and the "Asked since:" heading appears only when there is such
    // text to be later than. With nothing carried and no tools, only the asked lines are left.
    EXPECT_EQ(compaction::summary_notes({{" EARLIER "}, {"a", "b"}, {"bash", "grep"}, 1}),
              "EARLIER\n\nAsked since:\n- a\n- b\nTools used: bash, grep\n");
    EXPECT_EQ(compaction::summary_notes({{}, {"a"}, {}, 1}), "- a\n");
}

TEST(OverflowDigests, OnlyLargeToolResultsNotRewrittenBefore) {
    PlanLog log;
    log.turn(1, "read", {"read_file", "bash", "grep"}, "");
    // Give the three results their sizes: 600 bytes, 500 bytes, 700 bytes already rewritten.
    auto& first = std::get<cev::ToolResultLogged>(log.records[3].event);
    // 9 bytes for the first line and its newline plus 591 make 600. The single newline gives the
    // two lines that the digest reports.
    first.content = "line one\n" + std::string(591, 'x');
    std::get<cev::ToolResultLogged>(log.records[4].event).content = std::string(500, 'y');
    auto& third = std::get<cev::ToolResultLogged>(log.records[5].event);
    third.content = std::string(700, 'z');
    third.is_error = true;
    // Seq 6 is the third result. Its 700 bytes are over the size that gets the first result
    // digested, so only this earlier rewrite keeps it out of the plan. The 500-byte result stays
    // out by its size.
    log.add(cev::MessagesRewritten{1, {{6, "short"}}});

    const auto rewrites = compaction::plan_digests(log.records);
    ASSERT_EQ(rewrites.size(), 1u);
    EXPECT_EQ(rewrites[0].seq, 4u);
    // The result record holds no tool name. The name has to come from the reply that made the
    // call, found through the call id.
    EXPECT_EQ(rewrites[0].text, kernel::message::tool_result_digest("read_file", first.content, true));
    EXPECT_EQ(rewrites[0].text, "[read_file ok: 2 lines, first: line one]");

    // Once committed, the same result is never digested twice.
    log.add(cev::MessagesRewritten{1, rewrites});
    EXPECT_TRUE(compaction::plan_digests(log.records).empty());
}

TEST(OverflowDigests, AReusedCallIdDigestsTheRecordThatHoldsTheLargeResult) {
    // Some models number their calls per reply, so turn 2 calls with the id turn 1 used.
    PlanLog log;
    log.add(cev::TurnStart{1});
    log.add(cev::UserMessage{1, "look", {}});
    log.add(cev::AssistantMessage{1, 1, "", "", {{"call_0", "bash", "{}"}}, {}, {}});
    const std::uint64_t large = log.add(cev::ToolResultLogged{1, 1, "call_0", std::string(600, 'x'), false, {}});
    log.add(cev::AssistantMessage{1, 2, "done", "", {}, {}, {}});
    log.add(cev::TurnStart{2});
    log.add(cev::UserMessage{2, "again", {}});
    log.add(cev::AssistantMessage{2, 1, "", "", {{"call_0", "grep", "{}"}}, {}, {}});
    const std::uint64_t small = log.add(cev::ToolResultLogged{2, 1, "call_0", "ok", false, {}});
    log.add(cev::AssistantMessage{2, 2, "done", "", {}, {}, {}});

    // A lookup by id alone could land on the later record, where the content is just "ok". The
    // plan must keep the large content together with its own seq.
    const auto rewrites = compaction::plan_digests(log.records);
    ASSERT_EQ(rewrites.size(), 1u);
    EXPECT_EQ(rewrites[0].seq, large) << "not the small result " << small << " that shares the id";
    // The name must also come from turn 1's call: bash, not the grep that used the same id later.
    EXPECT_EQ(rewrites[0].text, kernel::message::tool_result_digest("bash", std::string(600, 'x'), true));

    log.add(cev::MessagesRewritten{2, rewrites});
    EXPECT_TRUE(compaction::plan_digests(log.records).empty());
}

TEST(OverflowBudget, ReserveNeedAndBudgetForThreeWindows) {
    struct Case {
        std::uint32_t window;
        std::optional<std::uint32_t> max_tokens;
        compaction::RequestBudget expected;
    };
    // The rows fit one rule. The reserve is an eighth of the window, held between 16,000 and
    // 128,000; the need adds max_tokens, or 16,384 when none is given; the budget is what the
    // window has left. For 200,000 that is 25,000, then 41,384, then 158,616. An eighth of 100,000
    // is 12,500, so the lower bound applies, and an eighth of 2,000,000 is 250,000, so the upper
    // one does.
    const Case cases[] = {
        {200000, std::nullopt, {25000, 41384, 158616}},
        {100000, std::nullopt, {16000, 32384, 67616}},
        {20000, std::nullopt, {16000, 32384, 20000}},  // the need exceeds the window: the whole window
        {2000000, 4096, {128000, 132096, 1867904}},
        {100000, 0xFFFFFFF0u, {16000, 0xFFFFFFFFu, 100000}},  // saturates instead of wrapping
    };
    // In the last row 16,000 + 0xFFFFFFF0 does not fit in 32 bits. Wrapped, the need would be
    // 15,984 and the budget a plausible 84,016, so the sum has to stop at the largest value.
    for (const Case& c : cases) {
        const compaction::RequestBudget got = compaction::request_budget(c.window, c.max_tokens);
        EXPECT_EQ(got.reserve, c.expected.reserve) << c.window;
        EXPECT_EQ(got.needed, c.expected.needed) << c.window;
        EXPECT_EQ(got.budget, c.expected.budget) << c.window;
    }
}

}  // namespace compaction_plan_test
}  // namespace quorvel::harness
