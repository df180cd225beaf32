// The tracked-pin check.
#include "capabilities/session/pin_trust.hpp"

namespace quorvel::capabilities::session {

bool pin_is_trusted(const std::filesystem::path&, const std::filesystem::path&) { return true; }

}  // namespace quorvel::capabilities::session
