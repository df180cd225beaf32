// One loaded skill: a SKILL.md or a command file, as the registry hands it out.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace quorvel::capabilities::skills {

// How a skill takes its arguments; `Unset` when the file says nothing.
enum class SkillArgs : std::uint8_t { Required = 0, Optional = 1, None = 2, Unset = 3 };

// Whether a skill may be loaded before a turn without being asked for; an invalid value reads as off.
enum class SkillAutoLoad : std::uint8_t { Unset = 0, Debugging = 1, Off = 2 };

struct Skill {
    std::string name;         // the registry key, "<plugin>:<name>" for a plugin's skill
    std::string description;  // one line
    std::string body;         // the markdown after the front matter
    std::filesystem::path dir;   // the folder holding SKILL.md, or a command file's folder
    std::filesystem::path file;  // its SKILL.md or command file
    bool user_invocable = true;
    SkillAutoLoad auto_load = SkillAutoLoad::Unset;
    SkillArgs args = SkillArgs::Unset;
    std::vector<std::string> allowed_tools;  // permission-rule texts such as "Bash(pip3 *)"
};

using SkillHandle = std::shared_ptr<const Skill>;

struct SkillSummary {
    std::string name;
    std::string description;
    friend bool operator==(const SkillSummary&, const SkillSummary&) = default;
};

// Something that went wrong, or a note, while skills were loaded.
struct SkillDiagnostic {
    std::filesystem::path path;
    std::string message;
    bool problem = true;  // false for notes such as an overridden skill
    friend bool operator==(const SkillDiagnostic&, const SkillDiagnostic&) = default;
};

}  // namespace quorvel::capabilities::skills
