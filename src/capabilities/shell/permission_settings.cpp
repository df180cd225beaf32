// The configured rule set and its malformed-rule warnings.
#include "capabilities/shell/permission_settings.hpp"

#include <iterator>

#include "config/permissions.hpp"

namespace quorvel::capabilities::shell::permission_rules {

// Parses the configured texts into a temporary PermissionRules, turns each text it rejected into a
// warning, then builds the final set with the extra rules behind the configured ones. A second set
// is needed because a built one offers no way to add rules. The configured rules are copied, while
// `extra` is held by value and can be moved from.
PermissionSettings load_permission_rules(const config::PermissionsConfig& config, ExtraRules extra) {
    PermissionSettings out;
    const PermissionRules configured(config.allow, config.deny);
    for (const std::string& text : configured.invalid())
        out.warnings.push_back("[permissions] ignoring malformed rule " + text +
                               " (expected `Tool` or `Tool(pattern)`, e.g. `Bash(git *)`)");
    std::vector<PermissionRule> allow = configured.allow();
    std::vector<PermissionRule> deny = configured.deny();
    allow.insert(allow.end(), std::make_move_iterator(extra.allow.begin()), std::make_move_iterator(extra.allow.end()));
    deny.insert(deny.end(), std::make_move_iterator(extra.deny.begin()), std::make_move_iterator(extra.deny.end()));
    out.rules = std::make_shared<PermissionRules>(std::move(allow), std::move(deny));
    return out;
}

}  // namespace quorvel::capabilities::shell::permission_rules
