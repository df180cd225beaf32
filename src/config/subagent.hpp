// The [subagent] section with its [[subagent.external]] entries, and the [team] section.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::config {

inline constexpr std::string_view kDefaultDelegateMode = "off";
inline std::string default_delegate_mode() { return std::string(kDefaultDelegateMode); }

// The words of `kind` and `permission` are the consumers' to check.
struct ExternalSubagentConfig {
    std::string name;
    std::string kind;
    std::optional<std::string> model;
    std::optional<std::string> permission;
    bool allow_dangerous = false;
    std::optional<std::uint64_t> timeout_secs;
    bool enabled = true;

    bool operator==(const ExternalSubagentConfig&) const = default;
};

struct SubAgentConfig {
    std::uint64_t max_concurrent = 3;
    std::uint32_t max_rounds = 0;  // 0: no cap
    std::string codex{kDefaultDelegateMode};
    std::string claude{kDefaultDelegateMode};
    std::vector<ExternalSubagentConfig> external;

    bool operator==(const SubAgentConfig&) const = default;
};

struct TeamConfig {
    std::uint64_t max_members = 6;

    bool operator==(const TeamConfig&) const = default;
};

}  // namespace quorvel::config
