// The configured rule set and its malformed-rule warnings.
#include "capabilities/shell/permission_settings.hpp"

#include "config/permissions.hpp"

namespace quorvel::capabilities::shell::permission_rules {

PermissionSettings load_permission_rules(const config::PermissionsConfig& config) {
    PermissionSettings out;
    auto rules = std::make_shared<PermissionRules>(config.allow, config.deny);
    for (const std::string& text : rules->invalid())
        out.warnings.push_back("[permissions] ignoring malformed rule " + text +
                               " (expected `Tool` or `Tool(pattern)`, e.g. `Bash(git *)`)");
    out.rules = std::move(rules);
    return out;
}

}  // namespace quorvel::capabilities::shell::permission_rules
