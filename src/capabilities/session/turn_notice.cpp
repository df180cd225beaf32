// The turn notice slot's writes and its one read.
#include "capabilities/session/turn_notice.hpp"

#include <utility>

namespace quorvel::capabilities::session {

TurnNoticeSlot new_turn_notice_slot() {
    return std::make_shared<Guarded<std::optional<std::string>>>("turn notice slot poisoned");
}

void post_turn_notice(const TurnNoticeSlot& slot, std::string text) {
    if (!slot) return;
    // The lock is held until the function returns, so the assignment cannot interleave with a
    // take.
    auto held = slot->lock_ignoring_poison();
    *held = std::move(text);
}

std::optional<std::string> take_turn_notice(const TurnNoticeSlot& slot) {
    if (!slot) return std::nullopt;
    auto held = slot->lock_ignoring_poison();
    // The exchange empties the slot under the same lock that reads it, so two concurrent callers
    // cannot both get one text.
    return std::exchange(*held, std::nullopt);
}

namespace snapshot {

void note_no_checkpoint(const TurnNoticeSlot& slot) { post_turn_notice(slot, std::string(kNoCheckpointNotice)); }

}  // namespace snapshot

}  // namespace quorvel::capabilities::session
