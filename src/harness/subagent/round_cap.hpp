// A delegated agent's step budget per turn.
#pragma once

#include <cstdint>
#include <memory>

#include "harness/plugins/agent_loop_events.hpp"

namespace quorvel::harness::subagent {

// Decides `MaxRounds` at the end of step `limit` of a turn and of every later step; limit 0 never
// decides. Its answer is ready at once; it keeps no state beyond the limit.
std::shared_ptr<RoundEndHandler> round_cap(std::uint32_t limit);

}  // namespace quorvel::harness::subagent
