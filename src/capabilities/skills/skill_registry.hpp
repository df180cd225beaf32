// The skill registry: loaded skills keyed by name and command files, shared by handle between the
// skills rows, the skill tools and the skill commands. Implementations lock internally.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "capabilities/skills/skill.hpp"

namespace quorvel::capabilities::skills {

class SkillRegistry {
public:
    virtual ~SkillRegistry() = default;

    // The skill keyed exactly by `name`, or null; command files are never found here.
    virtual SkillHandle find_skill(std::string_view name) const = 0;
    virtual std::vector<SkillHandle> all_skills() const = 0;    // name order
    virtual std::vector<SkillHandle> all_commands() const = 0;  // command files, name order
    virtual std::vector<std::filesystem::path> configured_dirs() const = 0;
    virtual std::vector<SkillDiagnostic> diagnostics() const = 0;
    virtual std::vector<std::filesystem::path> native_dirs() const = 0;

    // The folders whose skills are the program's own.
    virtual void set_native_dirs(std::vector<std::filesystem::path> dirs) = 0;
    // Loads the skills of one folder tree, under `source` ("skills" or a plugin name) when given;
    // problems become diagnostics, never errors.
    virtual void scan_dir(const std::filesystem::path& dir, const std::optional<std::string>& source,
                          bool commands) = 0;
    // "[skills] <path>: <message>" for every problem not reported by an earlier call.
    virtual std::vector<std::string> take_new_warnings() = 0;
};

using SharedSkillRegistry = std::shared_ptr<SkillRegistry>;

namespace registry {

// Exact name; else the rest after "skills:"; none for any other name with ":"; else the single
// skill named so ignoring ASCII case or ending in ":<name>", or among several the single
// user-invocable one.
SkillHandle resolve(const SkillRegistry& registry, std::string_view name);

std::vector<SkillHandle> all_skills(const SkillRegistry& registry);
std::vector<SkillHandle> command_files(const SkillRegistry& registry);
std::vector<SkillHandle> command_skills(const SkillRegistry& registry);  // the same list
std::vector<SkillHandle> invocable_skills(const SkillRegistry& registry);
std::size_t skill_count(const SkillRegistry& registry);
std::vector<SkillSummary> summaries(const SkillRegistry& registry);
std::vector<std::filesystem::path> configured_dirs(const SkillRegistry& registry);
std::vector<SkillDiagnostic> diagnostics(const SkillRegistry& registry);
std::vector<std::string> take_new_warnings(SkillRegistry& registry);
void set_native_dirs(SkillRegistry& registry, std::vector<std::filesystem::path> dirs);
void scan_dir(SkillRegistry& registry, const std::filesystem::path& dir, const std::optional<std::string>& source,
              bool commands);

// A registry over the folders, missing ones tolerated. Skill files are not read yet, so it holds no
// skill; it remembers the folders it was given.
SharedSkillRegistry load_dirs(const std::vector<std::filesystem::path>& dirs);
// As load_dirs; each folder of `must_exist` that is missing gets the diagnostic
// "configured skill directory does not exist".
SharedSkillRegistry load_dirs_checked(const std::vector<std::filesystem::path>& dirs,
                                      const std::vector<std::filesystem::path>& must_exist);

}  // namespace registry

// The skills of `names` that the registry resolves, in list order; the others are passed over.
std::vector<SkillHandle> resolve_each(const SkillRegistry& registry, std::span<const std::string> names);

// The part of a name before its first ":", or the whole name without one.
std::string name_before_colon(std::string_view name);

}  // namespace quorvel::capabilities::skills
