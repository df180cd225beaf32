// A set of allow and deny rules over tool calls: deny rules always win, allow rules never allow a
// call that names a sensitive location, and a shell call is allowed only when every simple command
// in it is covered (or read-only). Immutable once built; shared read-only between calls.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "capabilities/shell/permission_rule.hpp"
#include "capabilities/shell/rule_set.hpp"

namespace quorvel::capabilities::shell::permission_rules {

inline constexpr std::string_view kNoRuleExplanation =
    "No matching project/user permission rule; ordinary safety checks apply.";

class PermissionRules final : public RuleSet {
public:
    PermissionRules() = default;
    // Parses the deny list first, then the allow list; texts that do not parse go to `invalid`.
    PermissionRules(const std::vector<std::string>& allow, const std::vector<std::string>& deny);
    PermissionRules(std::vector<PermissionRule> allow, std::vector<PermissionRule> deny);

    const std::vector<PermissionRule>& allow() const { return allow_; }
    const std::vector<PermissionRule>& deny() const { return deny_; }
    // Rejected texts exactly as written, the deny list's first.
    const std::vector<std::string>& invalid() const { return invalid_; }
    bool empty() const { return allow_.empty() && deny_.empty(); }

    PermissionDecision evaluate(const sensitive_path::SensitivePaths& sensitive, std::string_view tool,
                                std::string_view arguments, const std::filesystem::path& cwd) const override;
    std::string explain(const sensitive_path::SensitivePaths& sensitive, std::string_view tool,
                        std::string_view arguments, const std::filesystem::path& cwd) const override;

private:
    std::vector<PermissionRule> allow_;
    std::vector<PermissionRule> deny_;
    std::vector<std::string> invalid_;
};

}  // namespace quorvel::capabilities::shell::permission_rules
