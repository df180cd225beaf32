// The `skills` seam.
#include "harness/skills/skills_seam.hpp"

#include "plexus/service.hpp"

namespace quorvel::harness::service {

// Stores the shared registry in a catalog under the `skills` seam of a context and reads it back
// from there. A lookup gives null when no catalog is found, so callers must test the result.
Result<void> fill_skills(const plexus::Context& ctx, skills::SharedSkillRegistry registry) {
    auto filled = plexus::service::fill<plexus::seams::Skills>(ctx, std::make_shared<plexus::SkillCatalog>(std::move(registry)));
    if (!filled) return std::move(filled).error();
    return ok();
}

skills::SharedSkillRegistry lookup_skills(const plexus::Context& ctx) {
    std::shared_ptr<plexus::SkillCatalog> catalog = plexus::service::lookup<plexus::seams::Skills>(ctx);
    return catalog ? catalog->registry : nullptr;
}

}  // namespace quorvel::harness::service
