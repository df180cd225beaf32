// The [skills] section: extra trusted skill roots.
#pragma once

#include <string>
#include <vector>

namespace quorvel::config {

// Kept as written, in file order: `~` and relative entries are resolved by the consumer.
struct SkillsConfig {
    std::vector<std::string> extra_dirs;

    bool operator==(const SkillsConfig&) const = default;
};

}  // namespace quorvel::config
