// Bringing walk budgets into their bounds.
#include "capabilities/world/walk_options.hpp"

#include <algorithm>

namespace quorvel::capabilities::world {

// Takes the options by value and changes only the two budgets; a timeout_secs of 900 comes back as
// 300, and 45 stays 45.
WalkOptions clamp_walk_options(WalkOptions options) {
    options.timeout_secs = std::clamp<std::uint64_t>(options.timeout_secs, 1, kMaxWalkTimeoutSecs);
    options.max_entries = std::clamp<std::uint64_t>(options.max_entries, 1, kMaxWalkEntries);
    return options;
}

}  // namespace quorvel::capabilities::world
