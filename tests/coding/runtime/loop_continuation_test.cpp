// The loop's decisions between rounds: what a round's end leads to, the round limit, and the
// next round's input with the notes that waited.
#include "coding/runtime/loop_continuation.hpp"

#include <gtest/gtest.h>

#include "kernel/stop_reason.hpp"

namespace quorvel::coding::runtime {
namespace {

namespace lc = loop_continuation;

// RoundEnd takes the stop reason as a bare byte, so each case's enum value is narrowed here first.
std::uint8_t stop_code(kernel::StopReason reason) { return static_cast<std::uint8_t>(reason); }

TEST(LoopContinuation, ARoundEndGoesOnOnlyWhenTheLoopHasANextWait) {
    const WakeupRequest asked{"look again", "CI still running", 300};
    struct Case {
        const char* name;
        kernel::StopReason end;
        std::optional<std::uint32_t> cadence;
        std::optional<WakeupRequest> scheduled;
        std::variant<lc::NextRound, lc::LoopEnds> expected;
    };
    // Taken together the rows fix an order. A stop reason other than Stopped ends the loop first,
    // even with both a cadence of 90 and a request at hand, as in the cancelled row. Then a
    // cadence wins over the model's own request, then the request is used, and with neither the
    // loop ends as "completed".
    const Case cases[] = {
        {"model-paced, scheduled", kernel::StopReason::Stopped, std::nullopt, asked,
         lc::NextRound{"look again", "CI still running", 300}},
        {"model-paced, nothing scheduled", kernel::StopReason::Stopped, std::nullopt, std::nullopt,
         lc::LoopEnds{"completed"}},
        {"cadence ignores the model's request", kernel::StopReason::Stopped, 90, asked,
         lc::NextRound{"loop prompt", "on the cadence you set", 90}},
        {"cancelled round", kernel::StopReason::Cancelled, 90, asked, lc::LoopEnds{"ended: Cancelled"}},
        {"failed round", kernel::StopReason::ProviderError, std::nullopt, asked, lc::LoopEnds{"ended: ProviderError"}},
        {"round cut by its own limit", kernel::StopReason::MaxRounds, std::nullopt, asked,
         lc::LoopEnds{"ended: MaxRounds"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = lc::decide_round_end(lc::RoundEnd{stop_code(c.end), c.cadence, "loop prompt", c.scheduled});
        // The index check is fatal because std::get below throws when the variants hold different
        // alternatives.
        ASSERT_EQ(got.index(), c.expected.index());
        if (const auto* next = std::get_if<lc::NextRound>(&got)) {
            const auto& want = std::get<lc::NextRound>(c.expected);
            EXPECT_EQ(next->prompt, want.prompt);
            EXPECT_EQ(next->reason, want.reason);
            EXPECT_EQ(next->delay_secs, want.delay_secs);
        } else {
            EXPECT_EQ(std::get<lc::LoopEnds>(got).status, std::get<lc::LoopEnds>(c.expected).status);
        }
    }
}

TEST(LoopContinuation, TheRoundLimitCountsRoundsDoneAndZeroMeansNone) {
    // The first argument is the rounds done, the second the limit: 2 of 3 leaves one more, 3 of 3
    // leaves none.
    EXPECT_TRUE(lc::round_allowed(2, 3));
    EXPECT_FALSE(lc::round_allowed(3, 3));
    EXPECT_FALSE(lc::round_allowed(7, 3));
    EXPECT_TRUE(lc::round_allowed(0, 0));
    // Even the largest 32-bit count passes with limit 0, so zero must be handled apart from a
    // plain "done is below the limit" comparison, which would refuse every round.
    EXPECT_TRUE(lc::round_allowed(0xFFFFFFFFu, 0));
    EXPECT_FALSE(lc::round_allowed(1, 1));
}

TEST(LoopContinuation, NotesThatWaitedGoWithTheNextPromptJoinedByABlankLine) {
    std::vector<std::string> notes{"job 1 finished", "job 2 finished"};
    // The call empties the caller's notes as well as reading them, which is why the second call,
    // given the same vector, yields a plain Prompt.
    auto sent = lc::next_round_input("round prompt", notes);
    const auto* with_notes = std::get_if<harness::frontend::PromptWithOrigin>(&sent);
    ASSERT_TRUE(with_notes);
    EXPECT_EQ(with_notes->text, "round prompt");
    EXPECT_EQ(with_notes->origin, "job 1 finished\n\njob 2 finished");
    EXPECT_TRUE(notes.empty());

    // Assigning to sent destroys the value with_notes points into, so with_notes must not be read
    // after this.
    sent = lc::next_round_input("round prompt", notes);
    const auto* plain = std::get_if<harness::frontend::Prompt>(&sent);
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->text, "round prompt");
}

}  // namespace
}  // namespace quorvel::coding::runtime
