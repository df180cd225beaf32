// The registry's derived views and name resolution, the same over every registry.
#include "capabilities/skills/skill_registry.hpp"

#include <system_error>

#include "base/text.hpp"
#include "capabilities/skills/memory_skill_registry.hpp"

namespace quorvel::capabilities::skills {

namespace resolve_detail {

// Resolves skill names and offers free functions over any registry, mostly by forwarding to its
// virtual methods. Resolution tries the exact key first and falls back to this looser test over
// all skills, which accepts the full name or the part after a colon: "review" matches
// "git:review", where the character before the last six is the colon. The loaders build a memory
// registry, report required folders that are missing and pass the others on for scanning. The
// second argument must already be in lower case.
bool names_it(std::string_view key, std::string_view lowered) {
    if (text::ascii_lower(key) == lowered) return true;
    return key.size() > lowered.size() && key.ends_with(lowered) && key[key.size() - lowered.size() - 1] == ':';
}

}  // namespace resolve_detail

namespace registry {

// An exact key wins over all looser matches. A name with a colon gets no loose search: "skills:x"
// is looked up as "x", and other prefixes fail at once.
SkillHandle resolve(const SkillRegistry& registry, std::string_view name) {
    if (SkillHandle exact = registry.find_skill(name)) return exact;
    if (name.starts_with("skills:")) return registry.find_skill(name.substr(7));
    if (name.find(':') != std::string_view::npos || name.empty()) return nullptr;
    const std::string lowered = text::ascii_lower(name);
    std::vector<SkillHandle> matches;
    // The list is this call's own copy, so its handles can be moved out without touching the
    // registry.
    for (SkillHandle& skill : registry.all_skills())
        if (resolve_detail::names_it(skill->name, lowered)) matches.push_back(std::move(skill));
    // A single match is returned even when users cannot invoke it; that flag only decides between
    // several.
    if (matches.size() == 1) return matches.front();
    SkillHandle invocable;
    for (SkillHandle& skill : matches) {
        if (!skill->user_invocable) continue;
        // Two invocable matches are ambiguous, so the answer is none rather than a guess. With no
        // invocable match among several, the result is null as well.
        if (invocable) return nullptr;
        invocable = std::move(skill);
    }
    return invocable;
}

std::vector<SkillHandle> all_skills(const SkillRegistry& registry) { return registry.all_skills(); }

std::vector<SkillHandle> command_files(const SkillRegistry& registry) { return registry.all_commands(); }

std::vector<SkillHandle> command_skills(const SkillRegistry& registry) { return registry.all_commands(); }

std::vector<SkillHandle> invocable_skills(const SkillRegistry& registry) {
    std::vector<SkillHandle> out;
    for (SkillHandle& skill : registry.all_skills())
        if (skill->user_invocable) out.push_back(std::move(skill));
    return out;
}

std::size_t skill_count(const SkillRegistry& registry) { return registry.all_skills().size(); }

std::vector<SkillSummary> summaries(const SkillRegistry& registry) {
    std::vector<SkillHandle> skills = registry.all_skills();
    std::vector<SkillSummary> out;
    out.reserve(skills.size());
    for (const SkillHandle& skill : skills) out.push_back(SkillSummary{skill->name, skill->description});
    return out;
}

std::vector<std::filesystem::path> configured_dirs(const SkillRegistry& registry) {
    return registry.configured_dirs();
}

std::vector<SkillDiagnostic> diagnostics(const SkillRegistry& registry) { return registry.diagnostics(); }

std::vector<std::string> take_new_warnings(SkillRegistry& registry) { return registry.take_new_warnings(); }

void set_native_dirs(SkillRegistry& registry, std::vector<std::filesystem::path> dirs) {
    registry.set_native_dirs(std::move(dirs));
}

void scan_dir(SkillRegistry& registry, const std::filesystem::path& dir, const std::optional<std::string>& source,
              bool commands) {
    registry.scan_dir(dir, source, commands);
}

// With an empty must_exist list, missing folders are not reported.
SharedSkillRegistry load_dirs(const std::vector<std::filesystem::path>& dirs) { return load_dirs_checked(dirs, {}); }

SharedSkillRegistry load_dirs_checked(const std::vector<std::filesystem::path>& dirs,
                                      const std::vector<std::filesystem::path>& must_exist) {
    // The registry is given the full list, so configured_dirs also names folders that turn out to
    // be missing.
    auto loaded = std::make_shared<MemorySkillRegistry>(dirs);
    for (const std::filesystem::path& dir : dirs) {
        bool required = false;
        // Paths are compared as written, so a required folder must be spelled the same in both
        // lists.
        for (const std::filesystem::path& wanted : must_exist) required = required || wanted == dir;
        std::error_code ec;
        // A failed existence test scans the folder anyway, so only a clear "missing" is reported.
        if (required && !std::filesystem::exists(dir, ec) && !ec) {
            loaded->push_diagnostic(dir, "configured skill directory does not exist");
            continue;
        }
        // The last path component alone decides the kind: a folder named "commands" is passed on
        // as holding command files.
        loaded->scan_dir(dir, std::nullopt, dir.filename() == "commands");
    }
    return loaded;
}

}  // namespace registry

// Names that do not resolve are dropped, so the result may be shorter than the input and its
// positions need not line up. A repeated name gives its skill again.
std::vector<SkillHandle> resolve_each(const SkillRegistry& registry, std::span<const std::string> names) {
    std::vector<SkillHandle> skills;
    for (const std::string& name : names)
        if (SkillHandle skill = registry::resolve(registry, name)) skills.push_back(std::move(skill));
    return skills;
}

// Without a colon, find gives npos and the whole name is returned; ":x" gives an empty string.
std::string name_before_colon(std::string_view name) { return std::string(name.substr(0, name.find(':'))); }

}  // namespace quorvel::capabilities::skills
