// Bringing a native session's metadata back in line with its event log after a conversation
// rewind whose events reached the log while the metadata commit that belongs to them did not
// (the process was killed between the two writes).
#pragma once

#include <cstdint>
#include <filesystem>
#include <set>
#include <vector>

#include "base/result.hpp"
#include "capabilities/session/locks.hpp"
#include "kernel/session/event.hpp"

namespace quorvel::capabilities::session {

// The turns the log's rewinds took away: live when its rewind events are left out, not live
// with them. Compacted and undone turns are not among them.
std::set<std::uint64_t> rewound_turn_ids(const std::vector<kernel::session::EventRecord>& records);

// Under the metadata lock, when the log holds a rewind whose metadata commit is missing (the
// metadata still counts a rewound turn, or is older than the rewind's events; that commit always
// drops those turns and takes the events' time): the rewound turns' statistics are detached, their
// presentation entries dropped, and the turn and message counts follow the log. True when
// something was written; nothing is written when nothing is stale.
Result<bool> reconcile_rewound_turns(const std::filesystem::path& dir, const SessionLease& lease);

}  // namespace quorvel::capabilities::session
