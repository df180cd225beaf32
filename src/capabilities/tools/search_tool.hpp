// What glob and grep share: the product directory layout, default walk options (replaceable by
// the tool's owner), the world they search, the switch schema and how found files are shown.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "capabilities/tools/world_tool.hpp"
#include "capabilities/world/walk_options.hpp"
#include "config/product_dirs.hpp"

namespace quorvel::capabilities::tools {

class SearchTool : public WorldTool {
public:
    // The defaults are clamped into the walk's bounds.
    SearchTool(config::ProductDirs dirs, world::WorldPtr world, world::WalkOptions defaults = {});

    const config::ProductDirs& dirs() const { return dirs_; }
    const world::WalkOptions& walk_defaults() const { return defaults_; }

    bool is_read_only() const override { return true; }
    bool is_parallel_safe(std::string_view) const override { return true; }
    std::string permission_key(std::string_view arguments) const override { return std::string(arguments); }

private:
    config::ProductDirs dirs_;
    world::WalkOptions defaults_;
};

// A new search tool of type T on a fresh unfenced local world with the default walk options.
template <typename T>
std::shared_ptr<T> new_search_tool(const config::ProductDirs& dirs, world::WorldPtr world) {
    return std::make_shared<T>(dirs, std::move(world));
}

// The same tool with `options` (clamped) as its defaults.
template <typename T>
std::shared_ptr<T> with_walk_options(const T& tool, world::WalkOptions options) {
    return std::make_shared<T>(tool.dirs(), tool.world(), std::move(options));
}

// The three switch properties both search tools put first in their schema.
void add_walk_switch_properties(nlohmann::ordered_json& properties);

// `tools::resolve_tool_path` without its "." components, so that the default base reads as the
// working directory itself.
std::filesystem::path resolve_search_path(std::string_view argument, const std::filesystem::path& base);

// A found file as the search tools show it: relative to the working directory when under it,
// else the whole path, with forward slashes.
std::string shown_search_path(const std::filesystem::path& file, const std::filesystem::path& working_dir);

}  // namespace quorvel::capabilities::tools
