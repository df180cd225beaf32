// The agent handle's `user-questions` service: questions put to the driver of the handle.
#pragma once

#include <memory>

#include "harness/handle/shared.hpp"

namespace quorvel::plexus {
class UserQuestions;
}

namespace quorvel::harness::handle {

std::shared_ptr<plexus::UserQuestions> questions_service(std::shared_ptr<HandleShared> shared);

}  // namespace quorvel::harness::handle
