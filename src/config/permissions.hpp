// The [permissions] section: start-up mode, schedule approval and the allow/deny rules.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::config {

enum class AutomationApproval : std::uint8_t { always, inherit };
inline constexpr std::array<std::string_view, 2> kAutomationApprovalWords{"always", "inherit"};

enum class PermissionMode : std::uint8_t { build, plan, accept_edits, auto_ };
inline constexpr std::array<std::string_view, 4> kPermissionModeWords{"build", "plan", "accept-edits",
                                                                      "auto"};

// Rules are stored verbatim, in file order; the rule engine parses them.
struct PermissionsConfig {
    AutomationApproval automation_approval = AutomationApproval::always;
    std::optional<PermissionMode> default_mode;
    std::vector<std::string> allow;
    std::vector<std::string> deny;

    bool operator==(const PermissionsConfig&) const = default;
};

}  // namespace quorvel::config
