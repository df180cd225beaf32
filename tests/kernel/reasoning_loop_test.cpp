// The recovery budget and the reasoning-loop detector.
#include "kernel/reasoning_loop.hpp"

#include <gtest/gtest.h>

#include "kernel/recovery_budget.hpp"

namespace quorvel::kernel {
namespace {

using namespace std::chrono_literals;
namespace ev = provider::event;

TEST(RecoveryBudget, TakeCountsAttempts) {
    RecoveryBudget budget(300s, 2);
    // This copy takes the second of the two attempts, which is why the third draw fails on the
    // original.
    RecoveryBudget shared = budget;  // copies draw from the same allowance
    auto first = budget.take();
    ASSERT_TRUE(std::holds_alternative<RecoveryBudgetSnapshot>(first));
    EXPECT_EQ(std::get<RecoveryBudgetSnapshot>(first).attempts, 1u);
    ASSERT_TRUE(std::holds_alternative<RecoveryBudgetSnapshot>(shared.take()));
    auto third = budget.take();
    ASSERT_TRUE(std::holds_alternative<RecoveryExhausted>(third));
    EXPECT_EQ(std::get<RecoveryExhausted>(third).dimension, RecoveryDimension::Attempts);
    // A refused draw is not counted, so the total stays at the limit of 2.
    EXPECT_EQ(budget.snapshot().attempts, 2u);
}

TEST(RecoveryBudget, EmptyBudgetFailsAtOnce) {
    // Both limits are zero, yet the failure names Attempts, as does the draw through the helper
    // function.
    RecoveryBudget budget(0s, 0);
    auto draw = reasoning_budget_take(budget);
    ASSERT_TRUE(std::holds_alternative<RecoveryExhausted>(draw));
    EXPECT_EQ(std::get<RecoveryExhausted>(draw).to_string(),
              "request recovery budget exhausted (Attempts; attempts 0/0, reserved wait 0ms/0ms)");
}

TEST(RecoveryBudget, ReserveWait) {
    RecoveryBudget budget(10s, 3);
    ASSERT_TRUE(std::holds_alternative<RecoveryBudgetSnapshot>(budget.reserve_wait(4s)));
    ASSERT_TRUE(std::holds_alternative<RecoveryBudgetSnapshot>(budget.reserve_wait(6s)));  // exactly the rest
    // The earlier waits of 4s and 6s add up to exactly the limit, which is allowed. One more
    // millisecond is not.
    auto over = budget.reserve_wait(1ms);
    ASSERT_TRUE(std::holds_alternative<RecoveryExhausted>(over));
    const auto& ex = std::get<RecoveryExhausted>(over);
    EXPECT_EQ(ex.dimension, RecoveryDimension::Waiting);
    EXPECT_EQ(ex.to_string(),
              "request recovery budget exhausted (Waiting; attempts 0/3, reserved wait 10000ms/10000ms)");
    EXPECT_EQ(budget.snapshot().reserved_wait, 10s);  // nothing changed by the failure

    // With its one attempt used, this budget refuses a wait although all ten seconds are still
    // free: waiting makes sense only if another attempt can follow.
    RecoveryBudget spent(10s, 1);
    (void)spent.take();
    auto no_attempts = spent.reserve_wait(1s);
    ASSERT_TRUE(std::holds_alternative<RecoveryExhausted>(no_attempts));
    EXPECT_EQ(std::get<RecoveryExhausted>(no_attempts).dimension, RecoveryDimension::Attempts);
    // The text shows whole milliseconds, cut and not rounded: 1500ms plus 999us prints as 1500ms.
    EXPECT_EQ(RecoveryExhausted({RecoveryDimension::Waiting, {1500ms + 999us, 2s, 1, 2}}).to_string(),
              "request recovery budget exhausted (Waiting; attempts 1/2, reserved wait 1500ms/2000ms)");
}

std::string repeat(const std::string& unit, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += unit;
    return out;
}

// Many tests below count in copies of this sentence, so its length is checked first. A period of
// 40 lies within the default range of 32 to 1024.
const std::string kSentence = "The answer is near, check the loop again";  // 40 characters

TEST(ReasoningLoopDetector, RepeatsAtTheBoundary) {
    ASSERT_EQ(kSentence.size(), 40u);
    struct Case {
        int times;
        bool expected;
    };
    // 26 copies make 1040 characters and reach the default minimum of 1024; 25 make 1000 and fall
    // short. Both are far above the minimum of four repeats, so the character count decides.
    for (const auto& c : {Case{26, true}, Case{25, false}}) {
        ReasoningLoopDetector d;
        d.reset(std::nullopt);
        // The chunk that completes the loop does not report it in the same call, even when it is
        // this large. The result comes with the event after it.
        EXPECT_FALSE(d.feed(ev::Reasoning{repeat(kSentence, c.times)})) << c.times;
        EXPECT_EQ(d.feed(ev::Done{}), c.expected) << c.times;  // the next check
    }
}

TEST(ReasoningLoopDetector, DetectedWhileStreamingAtTheCadence) {
    ReasoningLoopDetector d;
    bool detected = false;
    std::size_t fed = 0;
    // The limit of 60 chunks, 2400 characters, ends the loop if nothing is ever detected.
    for (int i = 0; i < 60 && !detected; ++i) {
        detected = d.feed(ev::Reasoning{kSentence});
        fed += kSentence.size();
    }
    EXPECT_TRUE(detected);
    // Found at a 128-character check once the tail holds 26 copies, not later.
    EXPECT_LE(fed, 1040u + 128 + 40);
}

TEST(ReasoningLoopDetector, NoLettersNeverCount) {
    ReasoningLoopDetector d;
    EXPECT_FALSE(d.feed(ev::Reasoning{std::string(2000, '-')}));
    EXPECT_FALSE(d.feed(ev::Done{}));
    ReasoningLoopDetector digits;
    // The unit is 34 characters long and 60 copies make 2040, so period, repeats and length would
    // all qualify. The lack of letters is what rules it out.
    EXPECT_FALSE(digits.feed(ev::Reasoning{repeat("0123456789-+=*/0123456789-+=*/0123", 60)}));
    EXPECT_FALSE(digits.check());
}

TEST(ReasoningLoopDetector, CjkUnitsCount) {
    // Ideographs are three bytes each in UTF-8; the window counts characters.
    std::string unit;
    for (int i = 0; i < 4; ++i) unit += "我们需要再检查一遍这个循环";  // 13 characters
    unit += "吗";                                                     // 53 characters
    ReasoningLoopDetector d;
    d.feed(ev::Reasoning{repeat(unit, 19)});  // 1007 characters
    // 19 copies are 3021 bytes, which would pass the minimum of 1024 if bytes were counted.
    // Counted as characters they are 1007, so nothing may be found.
    EXPECT_FALSE(d.check());
    ReasoningLoopDetector e;
    e.feed(ev::Reasoning{repeat(unit, 20)});  // 1060 characters
    EXPECT_TRUE(e.check());
}

TEST(ReasoningLoopDetector, AnswerTextDisarmsForTheReply) {
    ReasoningLoopDetector d;
    d.feed(ev::Reasoning{std::string(100, 'x')});
    d.feed(ev::Text{""});  // empty text changes nothing
    EXPECT_TRUE(d.active());
    EXPECT_EQ(d.window_len(), 100u);
    d.feed(ev::Text{"The answer"});
    // Answer text also empties the window. The 40 copies fed afterwards, 1600 characters, would
    // otherwise be a clear loop, but they are ignored until reset is called.
    EXPECT_FALSE(d.active());
    EXPECT_EQ(d.window_len(), 0u);
    EXPECT_FALSE(d.feed(ev::Reasoning{repeat(kSentence, 40)}));
    EXPECT_FALSE(d.feed(ev::Done{}));

    // A new reply re-arms the detector.
    d.reset(std::nullopt);
    EXPECT_TRUE(d.active());
    d.feed(ev::Reasoning{repeat(kSentence, 30)});
    EXPECT_TRUE(d.feed(ev::Done{}));
}

TEST(ReasoningLoopDetector, EventsThatDisarmAndThatDoNot) {
    // The flag says whether the detector stays armed. Reasoning blocks and tool calls end the
    // watch and clear the window; usage, response details and errors leave the three characters in
    // place.
    const std::pair<provider::StreamEvent, bool> cases[] = {
        {ev::ReasoningBlock{"sig", "anthropic"}, false},
        {ev::ToolCall{"1", "grep", "{}"}, false},
        {ev::ToolCallDelta{"{", std::nullopt, std::nullopt, 0}, false},
        {ev::Usage{{1, 2, 3}}, true},
        {ev::ResponseId{"r"}, true},
        {ev::ResponseModel{"m"}, true},
        {ev::Error{}, true},
        {ev::Malformed{}, true},
    };
    for (const auto& [event, stays_armed] : cases) {
        ReasoningLoopDetector d;
        d.feed(ev::Reasoning{"abc"});
        d.feed(event);
        EXPECT_EQ(d.active(), stays_armed) << event.index();
        EXPECT_EQ(d.window_len(), stays_armed ? 3u : 0u) << event.index();
    }
}

TEST(ReasoningLoopDetector, WindowKeepsTheNewest4096) {
    ReasoningLoopDetector d(ReasoningLoopConfig{false, 32, 1024, 4, 1024});
    EXPECT_FALSE(d.active());
    d.feed(ev::Reasoning{"abc"});
    EXPECT_EQ(d.window_len(), 0u);  // disabled: nothing appended

    ReasoningLoopDetector e;
    std::string text;
    // A fixed start value and unsigned arithmetic, which wraps by definition, give the same
    // letters on every run. The text has to be irregular, or filling the window could itself be
    // taken for a loop.
    std::uint32_t x = 12345;
    for (int i = 0; i < 5000; ++i) {
        x = x * 1664525u + 1013904223u;
        text += static_cast<char>('a' + (x >> 24) % 26);
    }
    EXPECT_FALSE(e.feed(ev::Reasoning{text}));
    // Of the 5000 characters fed, the oldest 904 have been dropped.
    EXPECT_EQ(e.window_len(), 4096u);
}

TEST(ReasoningLoopDetector, ResetClampsSettings) {
    ReasoningLoopDetector d;
    // reset pulls values into range: the period bounds become 16 and 1024, the repeats 3 and the
    // characters 512.
    d.reset(ReasoningLoopConfig{true, 1, 5000, 0, 1});
    EXPECT_EQ(d.settings(), (ReasoningLoopConfig{true, 16, 1024, 3, 512}));
    // The largest period must not end up below the smallest. The smallest is lowered from 2000 to
    // 1024, and the largest rises from 10 to meet it.
    d.reset(ReasoningLoopConfig{true, 2000, 10, 99, 99999});
    EXPECT_EQ(d.settings(), (ReasoningLoopConfig{true, 1024, 1024, 16, 4096}));
    d.reset(std::nullopt);
    EXPECT_EQ(d.settings(), ReasoningLoopConfig{});
}

TEST(ReasoningLoopDetector, UnclampedZeroRepeatsIsRefused) {
    // Unlike reset, the constructor does not clamp, so zero repeats reach the check, which has to
    // refuse them itself. The same text is a loop under the default settings.
    ReasoningLoopDetector d(ReasoningLoopConfig{true, 32, 1024, 0, 1});
    d.feed(ev::Reasoning{repeat(kSentence, 40)});
    EXPECT_FALSE(d.check());
}

TEST(ReasoningLoopDetector, StricterSettingsAtTheirBoundary) {
    // Three copies of 200 characters = 600 >= 512: detected with repeats 3 and 512 characters.
    std::string unit = repeat("abcdefghij", 20);
    // Breaks the inner repetition of ten letters. Without this, a multiple such as 20 would
    // already be a valid period and the test would no longer count copies of 200.
    unit[0] = 'Z';
    ReasoningLoopDetector d;
    d.reset(ReasoningLoopConfig{true, 16, 1024, 3, 512});
    d.feed(ev::Reasoning{repeat(unit, 3)});
    EXPECT_TRUE(d.feed(ev::Done{}));

    ReasoningLoopDetector two;
    two.reset(ReasoningLoopConfig{true, 16, 1024, 3, 512});
    // The dots keep the fed length at 600 as above, but just two copies repeat, 400 characters,
    // which is below both limits.
    two.feed(ev::Reasoning{std::string(200, '.') + repeat(unit, 2)});
    EXPECT_FALSE(two.feed(ev::Done{}));
}

}  // namespace
}  // namespace quorvel::kernel
