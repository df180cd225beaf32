// Registering the skills row's commands: `/skills` and one command per user-invocable skill and
// command file, named so that neither hides the other.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "capabilities/skills/expand_skill.hpp"
#include "harness/skills/skill_registry.hpp"
#include "plexus/context.hpp"

namespace quorvel::harness::skills {

// The command name of a skill: the part after its last ':', unless a command file of that base
// name lives at another path; then the full name when it holds a ':', else "skills:" + the name.
std::string skill_command_name(const Skill& skill, const std::vector<SkillHandle>& command_files);

// Takes out the commands an earlier mount registered for this registry, then registers `/skills`
// (unless a command of that name exists) and the skill commands whose names are still free, each
// withdrawn when the context's fiber ends. Fails when no `commands` seam is visible. `runner` runs
// the embedded commands of skills a person invokes; none leaves them as written.
Result<void> register_skill_commands(const plexus::Context& ctx, const SharedSkillRegistry& registry,
                                     const capabilities::skills::SkillCommandRunner& runner = {});

}  // namespace quorvel::harness::skills
