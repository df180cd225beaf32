// The runtime's live-state record: the background jobs the current turns wait on, bound to the
// generation they were started in.
#pragma once

#include <cstdint>

namespace quorvel::coding::runtime {

struct RuntimeState;

// Replaces the record by a fresh empty one stamped with `generation`; the old one is dropped, so
// its watchers stop and ends they already sent are stale.
void reset_live_state(RuntimeState& state, std::uint64_t generation);

}  // namespace quorvel::coding::runtime
