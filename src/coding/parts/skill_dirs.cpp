// The skill catalogue's root directories: the configured extra ones and the default ones.
#include "coding/parts/skill_dirs.hpp"

#include <algorithm>
#include <system_error>

namespace quorvel::coding::parts {

namespace skill_roots {

// Turns the configured skill directory entries into an ordered list of roots, and records which of
// those roots came from the configuration. Disabled input gives an empty result, and explicit
// roots bypass all expansion and count as extra ones. Otherwise usable entries are expanded,
// anchored to the working directory and canonicalized, the default directories follow, and
// repeated paths are dropped.
std::filesystem::path canonical_or_same(const std::filesystem::path& path) {
    std::error_code ec;
    std::filesystem::path canonical = std::filesystem::canonical(path, ec);
    return ec ? path : canonical;
}

bool starts_with_home(std::string_view entry) {
    return entry == "~" || entry.starts_with("~/") || entry.starts_with("~\\");
}

}  // namespace skill_roots

SkillDirs resolve_skill_extra_dirs(const SkillDirsInput& input) {
    SkillDirs out;
    if (!input.enabled) return out;
    if (input.explicit_roots) {
        out.roots = *input.explicit_roots;
        out.extra_roots = *input.explicit_roots;
        return out;
    }
    std::vector<std::filesystem::path> extras;
    for (const std::string& entry : input.extra_dirs) {
        std::filesystem::path path;
        if (skill_roots::starts_with_home(entry)) {
            if (!input.home) {
                out.notices.emplace_back("[skills] cannot expand ~ in extra_dirs: user home is unavailable");
                continue;
            }
            // Both "~" and "~/" give the home directory itself, as nothing follows the
            // two-character prefix; "~/skills" gives `skills` below it.
            path = entry.size() > 2 ? *input.home / entry.substr(2) : *input.home;
        } else if (entry.empty() || entry.front() == '~') {
            out.notices.emplace_back("[skills] extra_dirs entries must be nonempty paths; ~user is not supported");
            continue;
        } else {
            path = std::filesystem::path(entry);
            if (path.is_relative()) path = input.working_dir / path;
        }
        // A directory that does not exist cannot be canonicalized; it is kept as spelled instead
        // of being dropped.
        extras.push_back(skill_roots::canonical_or_same(path));
    }

    std::vector<std::filesystem::path> all = extras;
    for (auto& dir : default_skill_dirs(input.home, input.working_dir, input.product_dir_name)) all.push_back(dir);
    // Only the last occurrence of a path stays.
    for (std::size_t i = 0; i < all.size(); ++i) {
        // With extras A, B and default A the list A, B, A becomes B, A, so A keeps its later,
        // higher-precedence place.
        if (std::find(all.begin() + static_cast<std::ptrdiff_t>(i) + 1, all.end(), all[i]) == all.end())
            out.roots.push_back(all[i]);
    }
    for (const auto& root : out.roots) {
        // Defaults joined the list uncanonicalized, so the root is resolved before it is compared
        // with the extras.
        if (std::find(extras.begin(), extras.end(), skill_roots::canonical_or_same(root)) != extras.end())
            out.extra_roots.push_back(root);
    }
    return out;
}

}  // namespace quorvel::coding::parts
