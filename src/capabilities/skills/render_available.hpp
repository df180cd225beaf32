// The AVAILABLE SKILLS block of the system prompt: every skill's name and description, the ones the
// project's instructions name first, then the program's own, within a fixed byte budget.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "capabilities/skills/skill_registry.hpp"

namespace quorvel::capabilities::skills {

inline constexpr std::size_t kCatalogBudget = 8000;

// None when the registry holds no skill. `priority` is the project-instructions text.
std::optional<std::string> skills_render_available(const SkillRegistry& registry, std::string_view priority);

}  // namespace quorvel::capabilities::skills
