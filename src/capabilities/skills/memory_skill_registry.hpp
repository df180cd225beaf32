// A skill registry held in memory: what load_dirs yields until skill files are read, and what
// tests fill with skills of their own.
#pragma once

#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>

#include "capabilities/skills/skill_registry.hpp"

namespace quorvel::capabilities::skills {

class MemorySkillRegistry final : public SkillRegistry {
public:
    explicit MemorySkillRegistry(std::vector<std::filesystem::path> configured = {});

    // A later skill of the same name replaces the earlier one.
    void add_skill(Skill skill);
    void add_command(Skill command);
    void push_diagnostic(std::filesystem::path path, std::string message, bool problem = true);

    SkillHandle find_skill(std::string_view name) const override;
    std::vector<SkillHandle> all_skills() const override;
    std::vector<SkillHandle> all_commands() const override;
    std::vector<std::filesystem::path> configured_dirs() const override;
    std::vector<SkillDiagnostic> diagnostics() const override;
    std::vector<std::filesystem::path> native_dirs() const override;
    void set_native_dirs(std::vector<std::filesystem::path> dirs) override;
    void scan_dir(const std::filesystem::path& dir, const std::optional<std::string>& source, bool commands) override;
    std::vector<std::string> take_new_warnings() override;

private:
    mutable std::shared_mutex lock_;
    std::vector<std::filesystem::path> configured_;
    std::vector<SkillDiagnostic> diagnostics_;
    std::map<std::string, SkillHandle, std::less<>> skills_;
    std::map<std::string, SkillHandle, std::less<>> commands_;

    mutable std::shared_mutex native_lock_;
    std::vector<std::filesystem::path> native_;

    std::mutex reported_lock_;
    std::set<std::string> reported_;
};

}  // namespace quorvel::capabilities::skills
