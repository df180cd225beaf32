// The plugin registry.
#include "plexus/registry.hpp"

#include "base/guarded.hpp"
#include "plexus/plugin.hpp"

namespace quorvel::plexus::plugin {

// Stores each plugin under the id it reports and hands out shared ownership by that id.
void register_plugin(PluginRegistry& registry, std::shared_ptr<Plugin> plugin) {
    std::string id(plugin->id());
    if (registry.plugins.contains(id)) die_poisoned("plugin `" + id + "` registered twice");
    registry.plugins.emplace(std::move(id), std::move(plugin));
}

// Gives null for an unknown id; the map's transparent comparator lets a string_view search without
// building a string.
std::shared_ptr<Plugin> find(const PluginRegistry& registry, std::string_view id) {
    auto it = registry.plugins.find(id);
    return it == registry.plugins.end() ? nullptr : it->second;
}

}  // namespace quorvel::plexus::plugin
