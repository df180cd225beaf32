// Skills for tests: a skill built from a few fields, and an in-memory registry filled with skills
// and command files.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "capabilities/skills/memory_skill_registry.hpp"

namespace quorvel::testing {

// Describes a skill by the few fields a test cares about, which make_skill turns into a full Skill
// and fake_skills registers as a skill or a command. The defaults let a test name only what
// matters to it, and files get made-up paths, since nothing here touches the disk.
struct SkillSpec {
    std::string name = {};
    std::string description = {};
    std::string body = {};
    std::filesystem::path file = {};  // empty: "<name>/SKILL.md" under /skills
    bool user_invocable = true;
    std::vector<std::string> allowed_tools = {};
    capabilities::skills::SkillArgs args = capabilities::skills::SkillArgs::Unset;
    capabilities::skills::SkillAutoLoad auto_load = capabilities::skills::SkillAutoLoad::Unset;
};

inline capabilities::skills::Skill make_skill(SkillSpec spec) {
    capabilities::skills::Skill skill;
    // The path is built from the name, so this has to come before the name is moved out below.
    skill.file = spec.file.empty() ? std::filesystem::path("/skills") / spec.name / "SKILL.md" : spec.file;
    skill.dir = skill.file.parent_path();
    skill.name = std::move(spec.name);
    skill.description = std::move(spec.description);
    skill.body = std::move(spec.body);
    skill.user_invocable = spec.user_invocable;
    skill.allowed_tools = std::move(spec.allowed_tools);
    skill.args = spec.args;
    skill.auto_load = spec.auto_load;
    return skill;
}

inline std::shared_ptr<capabilities::skills::MemorySkillRegistry> fake_skills(std::vector<SkillSpec> skills,
                                                                              std::vector<SkillSpec> commands = {}) {
    auto registry = std::make_shared<capabilities::skills::MemorySkillRegistry>();
    for (SkillSpec& spec : skills) registry->add_skill(make_skill(std::move(spec)));
    for (SkillSpec& spec : commands) {
        // Filled in before make_skill, which would otherwise place the command under /skills. A
        // command named `lint` gets /commands/lint.md, and its dir becomes /commands.
        if (spec.file.empty()) spec.file = std::filesystem::path("/commands") / (spec.name + ".md");
        registry->add_command(make_skill(std::move(spec)));
    }
    return registry;
}

}  // namespace quorvel::testing
