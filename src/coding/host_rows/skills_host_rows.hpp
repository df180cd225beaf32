// The coding session's skill rows: `skills-host` binds the runtime's skill registry into the
// harness, `skill-catalog-inline` lists the whole catalogue in the system prompt, and `skill-first`
// tells a weak model to check that catalogue before it explores.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "harness/skills/skill_registry.hpp"
#include "plexus/plugin.hpp"

namespace quorvel::coding::host_rows {

// What the runtime hands the `skills-host` row.
struct SkillsHostBinding {
    harness::skills::SharedSkillRegistry registry;
    std::vector<std::filesystem::path> plugin_skill_dirs;
    // Where the person's new skills go: this project's and every project's folder.
    std::optional<std::filesystem::path> project_skill_dir;
    std::optional<std::filesystem::path> user_skill_dir;
    std::optional<std::string> catalog;  // the AVAILABLE SKILLS block the runtime rendered
};

inline constexpr std::string_view kSkillFirstReminder =
    "Before you explore the codebase, plan, or propose a solution: check the \"=== AVAILABLE SKILLS ===\" catalog "
    "above. If this request matches a skill's description shown in that catalog, you MUST call `use_skill` with that "
    "exact listed name NOW and let it drive. Never infer a skill name merely from the task type. If no listed "
    "description matches, proceed normally without `use_skill`.";

// The `skills` aspect text for the registry as it is now.
std::string skills_description(const harness::skills::SkillRegistry& registry, const SkillsHostBinding& binding);

// A model whose name, lower-cased, holds "deepseek" or "qwen".
bool is_weak_model(std::string_view model);

std::shared_ptr<plexus::Plugin> skills_host_row(std::shared_ptr<const SkillsHostBinding> binding);
std::shared_ptr<plexus::Plugin> skill_catalog_inline_row();
std::shared_ptr<plexus::Plugin> skill_first_row();

}  // namespace quorvel::coding::host_rows
