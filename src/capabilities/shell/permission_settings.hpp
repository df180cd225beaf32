// The `[permissions]` rule set of a session, built once from the configuration, with one warning
// per rule text that does not parse (left out of the set).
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

PermissionSettings load_permission_rules(const config::PermissionsConfig& config);

}  // namespace quorvel::capabilities::shell::permission_rules
