// The patch tools' store handle: the calling agent's session input-artifact folder, looked up on
// every call and never cached.
#include "capabilities/tools/artifact_store.hpp"
#include "harness/agent.hpp"
#include "harness/input_artifacts.hpp"
#include "harness/plugins/tool_rows.hpp"
#include "plexus/core.hpp"

namespace quorvel::harness::tool_rows {

ArtifactsPtr lazy_patch_store(const plexus::Context& ctx) {
    namespace artifacts = capabilities::tools::artifacts;
    // A weak hold, as for the output store: the tools live in the realm's toolbox.
    std::weak_ptr<plexus::PlexusCore> weak = ctx.core_handle();
    const plexus::FiberId fiber = ctx.fiber();
    const plexus::RealmId realm = ctx.realm();
    return std::make_shared<const artifacts::ArtifactStoreProvider>(
        [weak, fiber, realm]() -> std::optional<artifacts::SessionArtifactStore> {
            auto core = weak.lock();
            if (!core) return std::nullopt;
            const plexus::Context current = plexus::context::current_or(plexus::Context(core, fiber, realm));
            AgentRef agent = agent::realm_owner(current.core(), current.realm());
            if (!agent) agent = agent::lookup_realm_agent(current);
            if (!agent) return std::nullopt;
            auto dir = input_artifacts::session_dir(current.core(), *agent);
            if (!dir) return std::nullopt;
            return artifacts::SessionArtifactStore{std::move(*dir)};
        });
}

}  // namespace quorvel::harness::tool_rows
