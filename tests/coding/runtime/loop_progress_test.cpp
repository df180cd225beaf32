// The loop's progress record and sending on a channel that may be missing or closed.
#include "coding/runtime/loop_progress.hpp"

#include <gtest/gtest.h>

#include "coding/runtime/send_if_open.hpp"

namespace quorvel::coding::runtime {
namespace {

TEST(LoopProgressSnapshot, CopiesTheLoopAndCountsWholeSeconds) {
    LoopController loop;
    loop.prompt = "keep the build green";
    // A start at 100 seconds leaves room for the later reading taken 5 seconds before it.
    loop.started_at = Clock::MonoTime(std::chrono::seconds(100));
    loop.round = 3;
    loop.active = true;
    // 61,999 ms is one short of 62 seconds: cutting off gives 61, rounding would give 62.
    const auto now = loop.started_at + std::chrono::milliseconds(61'999);
    live::LoopProgress progress = loop::progress_snapshot(loop, now);
    EXPECT_EQ(progress.prompt, "keep the build green");
    EXPECT_TRUE(progress.lines.empty());
    EXPECT_EQ(progress.elapsed_secs, 61U);
    EXPECT_EQ(progress.rounds, 3U);
    EXPECT_EQ(progress.active, 1);

    loop.active = false;
    loop.last_reason = "ended: session persistence became uncertain";
    // The clock now reads 95 against a start of 100. The difference of -5 has to come out as 0,
    // since an unsigned conversion would turn it into a huge count.
    progress = loop::progress_snapshot(loop, loop.started_at - std::chrono::seconds(5));
    // The last reason becomes the single progress line; the first snapshot had no reason set and
    // so no lines.
    EXPECT_EQ(progress.lines, std::vector<std::string>{"ended: session persistence became uncertain"});
    EXPECT_EQ(progress.elapsed_secs, 0U) << "a clock read before the start is no negative wrap";
    EXPECT_EQ(progress.active, 0);
}

TEST(SendIfOpen, DeliversOnlyToAnOpenChannel) {
    std::optional<async::Sender<int>> none;
    EXPECT_FALSE(send_if_open(none, 1));

    auto [sender, receiver] = async::make_unbounded_channel<int>();
    std::optional<async::Sender<int>> open(std::move(sender));
    EXPECT_TRUE(send_if_open(open, 2));
    EXPECT_EQ(receiver.try_recv(), std::optional<int>(2));
    // Closing the receiving end leaves the optional filled, so this refusal comes from the
    // channel's state and not from a missing sender as in the first check.
    receiver.close();
    EXPECT_FALSE(send_if_open(open, 3));
}

}  // namespace
}  // namespace quorvel::coding::runtime
