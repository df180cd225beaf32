// Placeholder until the questions service lands.
#include "harness/handle/questions.hpp"

namespace quorvel::harness::handle {
std::shared_ptr<plexus::UserQuestions> questions_service(std::shared_ptr<HandleShared>) { return nullptr; }
}  // namespace quorvel::harness::handle
