// The skill catalogue's root directories: the configured extra ones and the default ones.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capabilities/skills/default_skill_dirs.hpp"

namespace quorvel::coding::parts {

struct SkillDirs {
    // Lowest precedence first: a later extra entry over an earlier one, the defaults over both.
    std::vector<std::filesystem::path> roots;
    std::vector<std::filesystem::path> extra_roots;  // the members of `roots` that came from extra_dirs
    std::vector<std::string> notices;
};

using capabilities::skills::default_skill_dirs;

struct SkillDirsInput {
    std::vector<std::string> extra_dirs;  // the [skills] entries, as written
    std::filesystem::path working_dir;
    std::string product_dir_name;
    std::optional<std::filesystem::path> home;
    bool enabled = true;
    // Replaces the computed roots when set.
    std::optional<std::vector<std::filesystem::path>> explicit_roots;
};

// Never fails: entries it cannot use become notices and are skipped.
SkillDirs resolve_skill_extra_dirs(const SkillDirsInput& input);

}  // namespace quorvel::coding::parts
