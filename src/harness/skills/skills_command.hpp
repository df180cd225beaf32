// The `/skills` command: with no arguments it lists the installed skills; with skill names it
// expands them into the person's next turn.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "harness/commands.hpp"
#include "harness/skills/skill_expansion.hpp"

namespace quorvel::harness::skills_command {

// The installed skills, the scan directories and the load diagnostics, as sections.
std::string listing(const skills::SkillRegistry& registry);

// Nothing for blank arguments; else the expansion's record or its error.
async::Task<Result<std::optional<skills::SkillInput>>> expand(skills::SharedSkillRegistry registry,
                                                              skills::RenderFor render, std::string arguments);

// The command object over the registry (name "skills"; it does not yield to another of that name).
// `runner` runs the embedded commands of the skills a person names; none leaves them as written.
CommandHandle make(skills::SharedSkillRegistry registry, capabilities::skills::SkillCommandRunner runner = {});

}  // namespace quorvel::harness::skills_command
