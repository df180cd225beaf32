// The session input-artifact folder of an agent.
#include "harness/input_artifacts.hpp"

#include "capabilities/tools/artifact_store.hpp"
#include "capabilities/tools/output_artifacts_seam.hpp"
#include "harness/agent.hpp"
#include "plexus/service.hpp"

namespace quorvel::harness::input_artifacts {

// Finds an agent's input folder by looking up the artifact store from the agent's realm, then
// combining the store's directory with the session id. The lookup runs anew on each call.
std::optional<std::filesystem::path> session_dir(plexus::PlexusCore& core, const Agent& agent) {
    auto store = plexus::service::lookup<plexus::seams::OutputArtifactsSeam>(core, agent.context().realm());
    if (!store) return std::nullopt;
    return capabilities::tools::artifacts::input_session_dir(store->store().dir, agent.session()->id());
}

}  // namespace quorvel::harness::input_artifacts
