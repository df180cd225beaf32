// The `[permissions]` rule set of a session, built once from the configuration and any further
// sources, with one warning per configured rule text that does not parse (left out of the set).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "capabilities/shell/permission_rules.hpp"

namespace quorvel::config {
struct PermissionsConfig;
}

namespace quorvel::capabilities::shell::permission_rules {

struct PermissionSettings {
    std::shared_ptr<const PermissionRules> rules;
    std::vector<std::string> warnings;
};

// Rules of other sources (settings files), parsed already; they follow the configured ones.
struct ExtraRules {
    std::vector<PermissionRule> allow;
    std::vector<PermissionRule> deny;
};

PermissionSettings load_permission_rules(const config::PermissionsConfig& config, ExtraRules extra = {});

}  // namespace quorvel::capabilities::shell::permission_rules
