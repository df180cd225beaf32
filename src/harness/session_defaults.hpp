// The `session-defaults` seam's service: what the tree's own agent starts from.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "kernel/session/event.hpp"

namespace quorvel::plexus {

class SessionDefaults {
public:
    std::vector<kernel::session::SessionEvent> seeds;  // the events the session log starts with
    std::optional<std::string> id;                     // none: a fresh id is minted
    bool resume = false;                               // rebuild the log from `session-persistence`
};

}  // namespace quorvel::plexus
