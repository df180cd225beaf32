// Keep budgets, verbatim-tail boundaries and tool-output digests.
#include "capabilities/compaction/history_ranges.hpp"

#include <gtest/gtest.h>

#include "conversation_builder.hpp"
#include "kernel/message_assembly.hpp"

namespace quorvel::capabilities::compaction {
namespace {

using kernel::Message;
using kernel::Role;

// Without a limit the budget is a quarter of the window, raised to 8,000, then capped at half the
// window and at 256,000. For 20,000 the quarter is 5,000, so the floor gives 8,000; for 8,000 that
// floor gives way to half the window, 4,000. A configured limit skips the floor, but half the
// window still caps it: 2,500 becomes 2,000 at window 4,000.
TEST(KeepBudget, FollowsTheWindowBetweenItsFloorAndCaps) {
    struct Case {
        bool limited;
        std::uint32_t limit;
        std::uint32_t window;
        std::uint64_t budget;
    };
    const Case cases[] = {
        {false, 0, 200000, 50000},    // a quarter of the window
        {false, 0, 100000, 25000},
        {false, 0, 20000, 8000},      // the 8,000 floor
        {false, 0, 8000, 4000},       // half the window beats the floor
        {false, 0, 2000000, 256000},  // the cap
        {true, 10000, 100000, 2500},  // a configured limit ÷ 4
        {true, 10000, 4000, 2000},
        {false, 0, 0, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(keep_budget(c.limited, c.limit, c.window), c.budget) << c.window << " limit " << c.limit;
}

// The boundary tests count in exact tokens, so they depend on the builders matching the real
// estimate. For 50 tokens the text is 46 × 4 = 184 bytes, and 184 ÷ 4 + 4 = 50. If the estimate
// changes, this test shows it before the boundaries look wrong.
TEST(TestConversation, EstimatesAreExact) {
    EXPECT_EQ(kernel::message::estimate_tokens(test::user_turn(50)), 50u);
    EXPECT_EQ(kernel::message::estimate_tokens(test::sized_result("c", 100)), 100u);
}

// Three turns of 100 tokens: user 50, reply 50.
std::vector<Message> three_turns() {
    return {test::user_turn(50), test::reply(50), test::user_turn(50), test::reply(50), test::user_turn(50),
            test::reply(50)};
}

TEST(TurnBoundary, KeepsWholeTurnsThatFitAndNeverGoesBelowStart) {
    struct Case {
        const char* name;
        std::uint64_t budget;
        std::size_t start;
        std::size_t boundary;
    };
    // The walk goes backwards over turn starts 4, 2 and 0, adding 100 each time. At budget 250 two
    // turns make 200 and a third would make 300; at 300 the third fits exactly, so the comparison
    // is inclusive. With start 5 even the last turn start is too early, and start itself is
    // returned.
    const Case cases[] = {
        {"two turns fit", 250, 0, 2},
        {"all fit", 300, 0, 0},
        {"the last turn is kept even over budget", 50, 0, 4},
        {"an earlier turn start below start stops the walk", 1000, 3, 4},
        {"start beyond the last turn", 1000, 5, 5},
    };
    const auto messages = three_turns();
    for (const Case& c : cases) EXPECT_EQ(turn_boundary(messages, c.budget, c.start), c.boundary) << c.name;

    auto synthetic = three_turns();
    // Synthetic messages don't open a turn, even with the user role. Without a turn start the
    // result is `start`, whatever the budget.
    for (auto& m : synthetic) m.synthetic = true;
    EXPECT_EQ(turn_boundary(synthetic, 10, 1), 1u) << "no turn start";
}

TEST(KeepBoundary, CutsAnOversizedLastTurnOffToolResults) {
    const std::vector<Message> oversized = {test::user_turn(50),         test::reply(50),
                                            test::user_turn(100),        test::call("c1", "bash"),
                                            test::sized_result("c1", 150), test::sized_result("c1", 100),
                                            test::reply(50)};
    // Whole turns: the last starts at 2 and holds more than 200. Inside it 6 and 5 fit; 5 is a
    // tool result, so the tail starts at the reply after it.
    EXPECT_EQ(turn_boundary(oversized, 200, 0), 2u);
    // From the end, 50 + 100 = 150 fits and the 150 at index 4 would make 300. The cut would land
    // on index 5, but a tail opening with a tool result would be separated from the call it
    // answers, so it moves on to 6.
    EXPECT_EQ(keep_boundary(oversized, 200, 0), 6u);

    const std::vector<Message> tool_tail = {test::user_turn(50), test::reply(50), test::user_turn(50),
                                            test::call("a", "bash"), test::sized_result("a", 100),
                                            test::sized_result("a", 100)};
    // Only tool results fit: the cut falls back to the last message that is not one.
    EXPECT_EQ(keep_boundary(tool_tail, 150, 0), 3u);
    // Start 4 rules out the call at index 3, the fallback used above. The result is the list's
    // size, which means an empty tail.
    EXPECT_EQ(keep_boundary(tool_tail, 150, 4), 6u) << "no message at or after start that is not a tool result";
    EXPECT_EQ(keep_boundary(three_turns(), 250, 0), 2u) << "a tail within budget stays whole";
    // An empty list gives 0 even though start is 3: the result is clamped to the size and can be
    // used as an end index.
    EXPECT_EQ(keep_boundary({}, 100, 3), 0u);
}

TEST(AnchoredSummaries, OnlySyntheticSystemOrUserMessagesOpeningWithTheMarkerCount) {
    // The role stays at its default, which the first expectation needs to be system or user. The
    // variants change one property each, so a marker typed by a real user or repeated in a reply
    // does not make a summary.
    Message summary;
    summary.synthetic = true;
    summary.text = std::string(kAnchorMarker) + "\nbody";
    Message typed = summary;
    typed.synthetic = false;
    Message reply_with_marker = summary;
    reply_with_marker.role = Role::Assistant;
    EXPECT_TRUE(is_anchored_summary(summary));
    EXPECT_FALSE(is_anchored_summary(typed));
    EXPECT_FALSE(is_anchored_summary(reply_with_marker));

    const std::vector<Message> only_summaries = {summary, summary, test::user_turn(10)};
    EXPECT_FALSE(has_summarizable(only_summaries, 0, 2));
    EXPECT_TRUE(has_summarizable(only_summaries, 0, 3));
    EXPECT_FALSE(has_summarizable(only_summaries, 3, 99)) << "the range is clamped to the list";
}

TEST(ToolOutputDigests, DigestLongResultsNamedByTheirCallAndSpareRecentReads) {
    const std::vector<Message> messages = {
        test::user_turn(10),
        test::call("r1", "read_file"),
        test::result("r1", std::string(161, 'r')),
        test::call("b1", "bash"),
        test::result("b1", std::string(160, 'b')),  // not longer than 160
        test::result("orphan", "line one\n" + std::string(200, 'o'), /*error=*/true),
        test::call("r2", "read_file"),
        test::result("r2", std::string(400, 'r')),
    };
    // The last two arguments are the first index to digest and the index from which reads are
    // protected. The read at 2 lies before 6 and is digested, while the one at 7 is spared. The
    // orphan at 5 has no matching call, so its digest says "tool".
    const Replacements protected_tail = tool_output_digests(messages, 0, 6);
    ASSERT_EQ(protected_tail.size(), 2u);
    EXPECT_EQ(protected_tail[0], std::make_pair(std::uint64_t{2}, std::string("[read_file ok: 1 lines, first: ") +
                                                                     std::string(80, 'r') + "]"));
    EXPECT_EQ(protected_tail[1].first, 5u);
    EXPECT_EQ(protected_tail[1].second, "[tool FAILED: 2 lines, first: line one]");

    EXPECT_EQ(tool_output_digests(messages, 0, messages.size()).size(), 3u) << "no protection: recent reads too";
    // Starting at 3 leaves out the read at 2, and the read at 7 is protected, so the orphan at 5
    // is the only result left.
    EXPECT_EQ(tool_output_digests(messages, 3, 0).size(), 1u) << "from index 3, everything protected";
}

}  // namespace
}  // namespace quorvel::capabilities::compaction
