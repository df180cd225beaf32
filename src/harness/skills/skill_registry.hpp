// What the harness rows use of the skills subsystem: a loaded skill, a registry that resolves
// names to skills, and two small routines of the skills rows.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::harness::skills {

enum class SkillArgs : std::uint8_t { None = 0, Optional = 1, Required = 2 };

struct Skill {
    std::string name;
    std::string description;  // one line
    std::string body;         // the markdown after the front matter
    std::filesystem::path dir;
    std::filesystem::path file;  // its SKILL.md or command file
    bool user_invocable = false;
    SkillArgs args = SkillArgs::None;
    std::vector<std::string> allowed_tools;
};

using SkillHandle = std::shared_ptr<const Skill>;

// The lock-guarded registry of loaded skills, shared by handle between the skills row, the skill
// tools and the skill commands.
class SkillRegistry {
public:
    virtual ~SkillRegistry() = default;
    // The skill the name resolves to, or null; no effect, cannot fail.
    virtual SkillHandle resolve(std::string_view name) const = 0;
};

namespace registry {
inline SkillHandle resolve(const SkillRegistry& registry, std::string_view name) { return registry.resolve(name); }
}  // namespace registry

// The skills of `names` that the registry resolves, in list order; the others are passed over.
std::vector<SkillHandle> resolve_each(const SkillRegistry& registry, std::span<const std::string> names);

// The part of a name before its first ":", or the whole name without one.
std::string name_before_colon(std::string_view name);

}  // namespace quorvel::harness::skills
