// The `skills` seam: the skill registry a row publishes for the rows, tools and commands below it.
#pragma once

#include <memory>

#include "base/result.hpp"
#include "harness/skills/skill_registry.hpp"
#include "plexus/context.hpp"
#include "plexus/seams.hpp"

namespace quorvel::plexus {
class SkillCatalog {
public:
    explicit SkillCatalog(harness::skills::SharedSkillRegistry shared) : registry(std::move(shared)) {}
    const harness::skills::SharedSkillRegistry registry;
};
}  // namespace quorvel::plexus

namespace quorvel::harness::service {

// Fills `skills` in the context's realm until its fiber ends; a realm that holds one already
// refuses with the framework's already-provided error.
Result<void> fill_skills(const plexus::Context& ctx, skills::SharedSkillRegistry registry);
// The registry of the nearest realm up the chain that holds one, or null.
skills::SharedSkillRegistry lookup_skills(const plexus::Context& ctx);

}  // namespace quorvel::harness::service
