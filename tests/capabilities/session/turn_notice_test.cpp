// The turn notice slot and the missing-checkpoint notice: replacing, reading once, a poisoned lock.
#include "capabilities/session/turn_notice.hpp"

#include <stdexcept>

#include <gtest/gtest.h>

namespace quorvel::capabilities::session::snapshot {
namespace {

TEST(MissingCheckpointNotice, ReplacesPendingTextAndIsReportedOnce) {
    const TurnNoticeSlot slot = new_turn_notice_slot();
    EXPECT_EQ(kNoCheckpointNotice.size(), 72u);

    post_turn_notice(slot, "this turn could not be saved (disk full); the last saved state is intact");
    note_no_checkpoint(slot);
    note_no_checkpoint(slot);
    EXPECT_EQ(take_turn_notice(slot), std::string(kNoCheckpointNotice));
    EXPECT_EQ(take_turn_notice(slot), std::nullopt);

    // A later turn without a checkpoint says it anew.
    note_no_checkpoint(slot);
    EXPECT_EQ(take_turn_notice(slot), std::string(kNoCheckpointNotice));
}

TEST(MissingCheckpointNotice, PoisonedSlotStillReceivesIt) {
    const TurnNoticeSlot slot = new_turn_notice_slot();
    post_turn_notice(slot, "older notice");
    try {
        auto held = slot->lock();
        **&held = "half-written";
        throw std::runtime_error("holder died");
    } catch (const std::runtime_error&) {
    }
    ASSERT_TRUE(slot->poisoned());
    EXPECT_FALSE(slot->try_lock());

    note_no_checkpoint(slot);
    EXPECT_EQ(take_turn_notice(slot), std::string(kNoCheckpointNotice));
    EXPECT_TRUE(slot->poisoned());  // taken over, neither refused nor cleared

    note_no_checkpoint(nullptr);  // no slot: nothing to do, nothing fails
}

}  // namespace
}  // namespace quorvel::capabilities::session::snapshot
