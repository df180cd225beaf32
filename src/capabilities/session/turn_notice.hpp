// The turn notice slot: one pending text about the turn's persistence, shared between the session's
// snapshot store (which writes it) and the coding runtime (which empties it and reports it).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/guarded.hpp"

namespace quorvel::capabilities::session {

using TurnNoticeSlot = std::shared_ptr<Guarded<std::optional<std::string>>>;

TurnNoticeSlot new_turn_notice_slot();

// Replaces whatever the slot holds. A lock left poisoned by a holder is taken over: the slot is
// only ever replaced whole, so its text is sound whatever that holder did. A null slot is ignored.
void post_turn_notice(const TurnNoticeSlot& slot, std::string text);
// The pending text, leaving the slot empty.
std::optional<std::string> take_turn_notice(const TurnNoticeSlot& slot);

namespace snapshot {

inline constexpr std::string_view kNoCheckpointNotice =
    "this turn has no workspace checkpoint; code rewind is unavailable for it";

// Tells the person that this turn cannot be taken back on disk.
void note_no_checkpoint(const TurnNoticeSlot& slot);

}  // namespace snapshot

}  // namespace quorvel::capabilities::session
