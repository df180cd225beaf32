// The `skill-permissions` row: a successful use of a skill that lists `allowed-tools` lets the same
// agent's matching tool calls through without asking, until the person's next message.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/guarded.hpp"
#include "base/result.hpp"
#include "capabilities/shell/permission_rules.hpp"
#include "capabilities/shell/sensitive_paths.hpp"
#include "harness/events.hpp"
#include "harness/skills/skill_registry.hpp"
#include "plexus/context.hpp"
#include "plexus/plugin.hpp"

namespace quorvel::harness::skill_permissions {

using Grant = std::shared_ptr<const capabilities::shell::permission_rules::PermissionRules>;

struct AgentGrants {
    std::uint64_t turn = 0;
    std::uint64_t generation = 0;  // raised each time the grants are cleared within the turn
    std::vector<Grant> grants;
    // The skill file each grant came from, in step with `grants`: a call working inside the folder
    // that holds it treats it as a project skill.
    std::vector<std::filesystem::path> sources = {};
};

struct SkillPermissionsState {
    SkillPermissionsState(capabilities::shell::sensitive_path::SensitivePaths paths, plexus::Context row,
                          std::filesystem::path root)
        : sensitive(std::move(paths)), context(std::move(row)), project_root(std::move(root)) {}

    capabilities::shell::sensitive_path::SensitivePaths sensitive;
    plexus::Context context;  // the row's, for lookups outside an agent's task
    // Skills loaded from under this folder grant nothing until project skills can be trusted.
    std::filesystem::path project_root;
    Guarded<std::map<std::string, AgentGrants, std::less<>>> table{"skill grants poisoned"};
};

// The skill's `allowed-tools` as allow rules; "skill '<name>' has invalid allowed-tools: <entries>"
// when an entry does not parse. None for a skill that lists nothing or comes from `project_root`.
Result<std::optional<Grant>> skill_grant(const skills::Skill& skill, const std::filesystem::path& project_root);

// Turn starts reset an agent's entry, skill injections add their skills' grants, turn ends drop it.
void on_session_commit(SkillPermissionsState& state, const EventCommitted& committed);

// The grants counting for a call of `agent` in `turn`.
std::vector<Grant> grants_for(SkillPermissionsState& state, std::string_view agent, std::uint64_t turn);

std::shared_ptr<plexus::Plugin> plugin();

}  // namespace quorvel::harness::skill_permissions
