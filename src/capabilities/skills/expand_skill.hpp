// A skill's body made ready for the model: session id and skill folder put in, embedded
// !`command` spans replaced by their output, and the call's arguments substituted.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/async/task.hpp"
#include "capabilities/skills/skill.hpp"

namespace quorvel::capabilities::skills {

// Runs one embedded command and gives the text that replaces its span.
using SkillCommandRunner = std::function<async::Task<std::string>(std::string command)>;

// The commands the body embeds as !`command` spans, in order; what use_skill would run.
std::vector<std::string> embedded_commands(const Skill& skill);

// The expansion with embedded commands left as written.
std::string expand_skill(const Skill& skill, std::string_view arguments, std::string_view session_id);

// The expansion with every embedded command replaced by what `run` gives for it.
async::Task<std::string> expand_skill_with_commands(SkillHandle skill, std::string arguments, std::string session_id,
                                                    SkillCommandRunner run);

// The reminder that a SKILL.md skill's files live under its own folder; none for a command file.
std::optional<std::string> skill_location_reminder(const Skill& skill);

}  // namespace quorvel::capabilities::skills
