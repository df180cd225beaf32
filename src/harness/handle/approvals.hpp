// The agent handle's `approval` service: grants, the automatic-approval switch, or the driver's answer.
#pragma once

#include <memory>

#include "harness/approval.hpp"
#include "harness/handle/shared.hpp"

namespace quorvel::harness::handle {

std::shared_ptr<plexus::Approver> approval_service(std::shared_ptr<HandleShared> shared);

}  // namespace quorvel::harness::handle
