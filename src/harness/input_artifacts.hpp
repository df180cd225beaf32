// Where an agent's session keeps the inputs a person supplied (imported patches): inside the
// `output-artifacts` store seen from the agent's realm, in the folder named by the digest of the
// session id. The patch tools and the runtime's patch import both find it here.
#pragma once

#include <filesystem>
#include <optional>

#include "plexus/core.hpp"

namespace quorvel::harness {

class Agent;

namespace input_artifacts {

// None when no `output-artifacts` store is visible from the agent's realm.
std::optional<std::filesystem::path> session_dir(plexus::PlexusCore& core, const Agent& agent);

}  // namespace input_artifacts

}  // namespace quorvel::harness
