// The `tools-host` row: the tree's tool catalogue over the permission rules the runtime read from
// its settings files, a description of those files for the model, and the runtime's handle on
// the live catalogue.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/rw_guarded.hpp"
#include "harness/toolbox.hpp"
#include "kernel/tool.hpp"
#include "plexus/plugin.hpp"

namespace quorvel::capabilities::shell::permission_rules {
class PermissionRules;
}

namespace quorvel::coding::host_rows {

// Where the runtime reads the live catalogue of its tree; empty while no tree holds one.
using ToolCatalogSlot = RwGuarded<std::shared_ptr<harness::Toolbox>>;

struct PermissionSettingsBinding {
    std::vector<std::filesystem::path> searched;  // the directories looked in, in order
    std::vector<std::filesystem::path> files;     // the settings files that existed and were read
    std::shared_ptr<const capabilities::shell::permission_rules::PermissionRules> rules;  // null: none
};

struct ToolsHostBinding {
    kernel::ToolRegistry registry;  // the runtime's; its tools reach the catalogue through their rows
    std::shared_ptr<const PermissionSettingsBinding> permissions;  // null: no settings, no rule
    std::shared_ptr<ToolCatalogSlot> catalog_slot;                  // null: nobody holds the catalogue
};

// The "permission-settings" description for the searched directories and the files read.
std::string permission_settings_text(const std::vector<std::filesystem::path>& searched,
                                     const std::vector<std::filesystem::path>& files);

std::shared_ptr<plexus::Plugin> tools_host_row(std::shared_ptr<const ToolsHostBinding> binding);

}  // namespace quorvel::coding::host_rows
