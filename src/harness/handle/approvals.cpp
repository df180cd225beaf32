// Placeholder until the approval service lands.
#include "harness/handle/approvals.hpp"

namespace quorvel::harness::handle {
std::shared_ptr<plexus::Approver> approval_service(std::shared_ptr<HandleShared>) { return nullptr; }
}  // namespace quorvel::harness::handle
