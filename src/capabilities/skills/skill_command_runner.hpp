// Running a skill's embedded commands: `sh -c` under the shell tool's time limit.
#pragma once

#include <chrono>
#include <filesystem>

#include "capabilities/skills/expand_skill.hpp"

namespace quorvel::capabilities::skills {

// Each command's standard output, then, after a failing exit, its trimmed standard error on a new
// line; trailing white space cut. A command that cannot start, or outlives `limit` (and is killed),
// gives "[error: <reason>]".
SkillCommandRunner shell_command_runner(std::filesystem::path working_dir, std::chrono::seconds limit);

}  // namespace quorvel::capabilities::skills
