// Naming and registering the skill commands.
#include "harness/skills/register_skill_commands.hpp"

#include "harness/commands.hpp"
#include "harness/skills/registry_command.hpp"
#include "harness/skills/skill_command.hpp"
#include "harness/skills/skills_command.hpp"
#include "plexus/service.hpp"

namespace quorvel::harness::skills {

namespace registration_detail {

// Publishes a registry's skills as slash commands. Commands left by an earlier call for the same
// registry are taken out first; then `/skills`, the invocable skills and the invocable command
// files are registered in that order, each skipping a name already taken. The order therefore
// decides who gets a name, and without the withdrawal the old commands would still occupy theirs.
// A failed registration ends the call at once and does not undo the earlier ones here.
std::string_view base_name(std::string_view name) {
    const std::size_t colon = name.rfind(':');
    return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

void withdraw_registry_commands(CommandRegistry& commands, const SkillRegistry& registry) {
    // The list is read in its own block, so it is out of scope before anything is withdrawn.
    // Matching is by the registry's address, which leaves commands of other registries alone.
    std::vector<const Command*> owned;
    {
        auto list = commands.commands.read();
        for (const CommandHandle& command : *list) {
            const auto* bound = dynamic_cast<const RegistryCommand*>(command.get());
            if (bound && bound->registry() == &registry) owned.push_back(command.get());
        }
    }
    for (const Command* command : owned) commands::withdraw_owner(commands, command);
}

}  // namespace registration_detail

std::string skill_command_name(const Skill& skill, const std::vector<SkillHandle>& command_files) {
    const std::string_view base = registration_detail::base_name(skill.name);
    for (const SkillHandle& file : command_files) {
        // A file at the skill's own path is no rival. If command file "fix" lives elsewhere, skill
        // "a:fix" keeps its full name and skill "fix" becomes "skills:fix".
        if (registration_detail::base_name(file->name) != base || file->file == skill.file) continue;
        return skill.name.find(':') != std::string::npos ? skill.name : "skills:" + skill.name;
    }
    return std::string(base);
}

Result<void> register_skill_commands(const plexus::Context& ctx, const SharedSkillRegistry& registry,
                                     const capabilities::skills::SkillCommandRunner& runner) {
    auto seam = plexus::service::require<plexus::seams::Commands>(ctx);
    if (!seam) return seam.error();
    CommandRegistry& commands = **seam;
    registration_detail::withdraw_registry_commands(commands, *registry);

    if (!commands::contains(commands, "skills"))
        if (auto done = commands::register_command(ctx, skills_command::make(registry, runner)); !done) return done;

    const std::vector<SkillHandle> files = registry::command_files(*registry);
    for (const SkillHandle& skill : registry::invocable_skills(*registry)) {
        std::string name = skill_command_name(*skill, files);
        // Skills "a:fix" and "b:fix" both shorten to "fix" when no command file competes; the
        // first one listed gets the name and the other is passed over without an error.
        if (commands::contains(commands, name)) continue;
        auto command = skill_command(registry, skill, std::move(name), SkillCommandKind::Skill, runner);
        if (auto done = commands::register_command(ctx, std::move(command)); !done) return done;
    }
    for (const SkillHandle& file : files) {
        if (!file->user_invocable) continue;
        std::string name(registration_detail::base_name(file->name));
        if (commands::contains(commands, name)) continue;
        auto command = skill_command(registry, file, std::move(name), SkillCommandKind::CommandFile, runner);
        if (auto done = commands::register_command(ctx, std::move(command)); !done) return done;
    }
    return ok();
}

}  // namespace quorvel::harness::skills
