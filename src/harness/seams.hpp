// The harness's own seams, and the typed lookups of the seams it reads.
#pragma once

#include <memory>
#include <string_view>

#include "base/result.hpp"
#include "config/product_dirs.hpp"
#include "plexus/seams.hpp"
#include "plexus/service.hpp"

namespace quorvel::harness {

// Ties each harness seam to a name and a service type, and wraps the generic realm lookup in one
// typed function per seam. A tag struct carries both facts at compile time, and passing it as the
// template argument decides which service pointer comes back. The plain lookups hand on whatever
// they find, so their callers test the pointer; the product directories also have a form that
// turns a missing service into an error.
class AgentRegistry;
class Session;
class Projections;
struct ModelCatalog;

namespace seams {

// Used as a template argument only; the struct holds no data.
struct Agents {
    static constexpr std::string_view name = "agents";
    using Service = AgentRegistry;
};
// The service is a single Session, so a realm's lookup gives one session and not a collection to
// search.
struct Sessions {
    static constexpr std::string_view name = "sessions";
    using Service = Session;
};
struct SessionProjections {
    static constexpr std::string_view name = "session-projections";
    using Service = Projections;
};
struct Models {
    static constexpr std::string_view name = "models";
    using Service = ModelCatalog;
};
// Its service type comes from the config header, unlike the harness types declared ahead above.
struct ProductDirsSeam {
    static constexpr std::string_view name = "product-dirs";
    using Service = config::ProductDirs;
};

}  // namespace seams

namespace service {

inline std::shared_ptr<AgentRegistry> lookup_agents(plexus::PlexusCore& core, plexus::RealmId realm) {
    return plexus::service::lookup<seams::Agents>(core, realm);
}
inline std::shared_ptr<Session> lookup_realm_session(plexus::PlexusCore& core, plexus::RealmId realm) {
    return plexus::service::lookup<seams::Sessions>(core, realm);
}
// session::commit calls this after each append and skips the projections when the result is null.
inline std::shared_ptr<Projections> lookup_projections(plexus::PlexusCore& core, plexus::RealmId realm) {
    return plexus::service::lookup<seams::SessionProjections>(core, realm);
}
inline std::shared_ptr<ModelCatalog> lookup_models(plexus::PlexusCore& core, plexus::RealmId realm) {
    return plexus::service::lookup<seams::Models>(core, realm);
}
// The tag for this seam, like those of the lookups that follow it, belongs to plexus; only the
// wrapper lives here.
inline std::shared_ptr<plexus::SessionPersistence> lookup_session_persistence(plexus::PlexusCore& core,
                                                                              plexus::RealmId realm) {
    return plexus::service::lookup<plexus::seams::SessionPersistenceSeam>(core, realm);
}
inline std::shared_ptr<plexus::CommandRegistry> lookup_commands(plexus::PlexusCore& core, plexus::RealmId realm) {
    return plexus::service::lookup<plexus::seams::Commands>(core, realm);
}
inline std::shared_ptr<plexus::OperationsRegistry> lookup_operations(plexus::PlexusCore& core,
                                                                     plexus::RealmId realm) {
    return plexus::service::lookup<plexus::seams::Operations>(core, realm);
}
inline std::shared_ptr<plexus::Toolbox> lookup_tools(plexus::PlexusCore& core, plexus::RealmId realm) {
    return plexus::service::lookup<plexus::seams::Tools>(core, realm);
}
// system_prompt::add_fragment treats a null result as "no prompt to extend" and returns without
// registering a cleanup.
inline std::shared_ptr<plexus::PromptRegistry> lookup_system_prompt(plexus::PlexusCore& core,
                                                                    plexus::RealmId realm) {
    return plexus::service::lookup<plexus::seams::SystemPrompt>(core, realm);
}
inline std::shared_ptr<plexus::SessionDefaults> lookup_session_defaults(plexus::PlexusCore& core,
                                                                        plexus::RealmId realm) {
    return plexus::service::lookup<plexus::seams::SessionDefaultsSeam>(core, realm);
}

// On success the pointer is never null, so a caller need only check the Result.
inline Result<std::shared_ptr<config::ProductDirs>> require_product_dirs(plexus::PlexusCore& core,
                                                                         plexus::RealmId realm) {
    auto dirs = plexus::service::lookup<seams::ProductDirsSeam>(core, realm);
    if (!dirs) return Error(ErrorKind::not_found, "the `product-dirs` seam must be filled first");
    return dirs;
}

}  // namespace service

}  // namespace quorvel::harness
