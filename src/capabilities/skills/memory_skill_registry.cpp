// A skill registry held in memory.
#include "capabilities/skills/memory_skill_registry.hpp"

namespace quorvel::capabilities::skills {

namespace memory_registry {

// Keeps skills, commands, diagnostics and folder lists in memory behind reader-writer locks.
// Getters return copies, so a caller iterates without holding a lock and sees the state as it was
// at the call. Stored skills are immutable and shared, so a handle stays usable after its entry is
// replaced. One lock guards the tables and diagnostics, a second the native folders and a third
// the set of warnings already given. This helper takes no lock itself, so its callers hold one;
// its result is sorted by name, as the map is.
std::vector<SkillHandle> values_of(const std::map<std::string, SkillHandle, std::less<>>& map) {
    std::vector<SkillHandle> out;
    out.reserve(map.size());
    for (const auto& [name, skill] : map) out.push_back(skill);
    return out;
}

}  // namespace memory_registry

MemorySkillRegistry::MemorySkillRegistry(std::vector<std::filesystem::path> configured)
    : configured_(std::move(configured)) {}

void MemorySkillRegistry::add_skill(Skill skill) {
    std::unique_lock guard(lock_);
    // The name is copied out first: an assignment evaluates its right side first, so reading
    // skill.name inside the brackets would find it already moved from.
    std::string name = skill.name;
    skills_[std::move(name)] = std::make_shared<const Skill>(std::move(skill));
}

void MemorySkillRegistry::add_command(Skill command) {
    std::unique_lock guard(lock_);
    std::string name = command.name;
    commands_[std::move(name)] = std::make_shared<const Skill>(std::move(command));
}

void MemorySkillRegistry::push_diagnostic(std::filesystem::path path, std::string message, bool problem) {
    std::unique_lock guard(lock_);
    diagnostics_.push_back(SkillDiagnostic{std::move(path), std::move(message), problem});
}

SkillHandle MemorySkillRegistry::find_skill(std::string_view name) const {
    std::shared_lock guard(lock_);
    auto found = skills_.find(name);
    return found == skills_.end() ? nullptr : found->second;
}

std::vector<SkillHandle> MemorySkillRegistry::all_skills() const {
    std::shared_lock guard(lock_);
    return memory_registry::values_of(skills_);
}

std::vector<SkillHandle> MemorySkillRegistry::all_commands() const {
    std::shared_lock guard(lock_);
    return memory_registry::values_of(commands_);
}

std::vector<std::filesystem::path> MemorySkillRegistry::configured_dirs() const {
    std::shared_lock guard(lock_);
    return configured_;
}

std::vector<SkillDiagnostic> MemorySkillRegistry::diagnostics() const {
    std::shared_lock guard(lock_);
    return diagnostics_;
}

std::vector<std::filesystem::path> MemorySkillRegistry::native_dirs() const {
    std::shared_lock guard(native_lock_);
    return native_;
}

void MemorySkillRegistry::set_native_dirs(std::vector<std::filesystem::path> dirs) {
    std::unique_lock guard(native_lock_);
    native_ = std::move(dirs);
}

// Skill files are not read yet: a scanned folder adds nothing.
void MemorySkillRegistry::scan_dir(const std::filesystem::path&, const std::optional<std::string>&, bool) {}

std::vector<std::string> MemorySkillRegistry::take_new_warnings() {
    std::vector<std::string> lines;
    {
        // The lines are built under the table lock, which is released before the reported lock is
        // taken, so the two are not held together.
        std::shared_lock guard(lock_);
        for (const SkillDiagnostic& d : diagnostics_)
            if (d.problem) lines.push_back("[skills] " + d.path.string() + ": " + d.message);
    }
    std::vector<std::string> fresh;
    // The set remembers whole lines for the registry's lifetime, so a warning with the same path
    // and message comes out once, even when it was pushed twice.
    std::lock_guard guard(reported_lock_);
    for (std::string& line : lines)
        if (reported_.insert(line).second) fresh.push_back(std::move(line));
    return fresh;
}

}  // namespace quorvel::capabilities::skills
