// The session's approved scope keys behind one mutex, held for a single lookup or insertion.
#include "capabilities/tools/session_approvals.hpp"

namespace quorvel::capabilities::tools {

bool SessionApprovals::is_approved(std::string_view key) const {
    std::lock_guard lock(mutex_);
    return keys_.find(key) != keys_.end();
}

void SessionApprovals::approve(std::string_view key) {
    std::lock_guard lock(mutex_);
    keys_.emplace(key);
}

}  // namespace quorvel::capabilities::tools
