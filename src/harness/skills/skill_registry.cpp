// Resolving lists of skill names, and skill names without their qualifier.
#include "harness/skills/skill_registry.hpp"

namespace quorvel::harness::skills {

std::vector<SkillHandle> resolve_each(const SkillRegistry& registry, std::span<const std::string> names) {
    std::vector<SkillHandle> skills;
    for (const std::string& name : names)
        if (SkillHandle skill = registry::resolve(registry, name)) skills.push_back(std::move(skill));
    return skills;
}

std::string name_before_colon(std::string_view name) { return std::string(name.substr(0, name.find(':'))); }

}  // namespace quorvel::harness::skills
