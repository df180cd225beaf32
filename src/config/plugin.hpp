// The [plugin] section: the plugin system's two automatic-work switches.
#pragma once

namespace quorvel::config {

struct PluginConfig {
    bool auto_install_default_skills = true;
    bool auto_update_marketplaces = true;

    bool operator==(const PluginConfig&) const = default;
};

}  // namespace quorvel::config
