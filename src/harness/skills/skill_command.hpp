// One slash command per installed skill: `/name what to tell it` runs the skill with that text.
#pragma once

#include <cstdint>
#include <string>

#include "capabilities/skills/expand_skill.hpp"
#include "harness/commands.hpp"
#include "harness/skills/skill_registry.hpp"

namespace quorvel::harness::skills {

// A `SKILL.md` skill, or a command file (whose delivered text starts with a "[command] " line).
enum class SkillCommandKind : std::uint8_t { Skill, CommandFile };

// The command named `name` that runs `skill` of `registry`. It yields to any other command of
// that name and refuses images. `runner` runs the body's embedded commands; none leaves them as written.
CommandHandle skill_command(SharedSkillRegistry registry, SkillHandle skill, std::string name, SkillCommandKind kind,
                            capabilities::skills::SkillCommandRunner runner = {});

}  // namespace quorvel::harness::skills
