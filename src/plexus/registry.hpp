// The plugin registry: every kind of row a product can mount, by plugin id.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace quorvel::plexus {

class Plugin;

struct PluginRegistry {
    std::map<std::string, std::shared_ptr<Plugin>, std::less<>> plugins;
};

namespace plugin {
// A second plugin under an id already present ends the process.
void register_plugin(PluginRegistry& registry, std::shared_ptr<Plugin> plugin);
std::shared_ptr<Plugin> find(const PluginRegistry& registry, std::string_view id);
}  // namespace plugin

}  // namespace quorvel::plexus
