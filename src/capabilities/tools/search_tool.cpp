// The search tools' shared construction, switch schema and shown paths.
#include "capabilities/tools/search_tool.hpp"

#include <nlohmann/json.hpp>

#include "capabilities/tools/display_path.hpp"
#include "capabilities/tools/tool_paths.hpp"

namespace quorvel::capabilities::tools {

SearchTool::SearchTool(config::ProductDirs dirs, world::WorldPtr world, world::WalkOptions defaults)
    : WorldTool(std::move(world)), dirs_(std::move(dirs)), defaults_(world::clamp_walk_options(std::move(defaults))) {}

void add_walk_switch_properties(nlohmann::ordered_json& properties) {
    properties["respect_gitignore"] = {
        {"type", "boolean"},
        {"description",
         "Honor ignore files and skip build directories; false includes ignored/build content, excluding VCS "
         "metadata and product internals"}};
    properties["include_hidden"] = {{"type", "boolean"}, {"description", "Include hidden files and directories"}};
    properties["follow_symlinks"] = {
        {"type", "boolean"},
        {"description", "Follow directory links within filesystem permissions; loops are not traversed"}};
}

std::filesystem::path resolve_search_path(std::string_view argument, const std::filesystem::path& base) {
    std::filesystem::path out;
    for (const std::filesystem::path& part : resolve_tool_path(argument, base))
        if (part != ".") out /= part;
    return out;
}

std::string shown_search_path(const std::filesystem::path& file, const std::filesystem::path& working_dir) {
    if (working_dir.empty()) return display_path(file);
    return display_path_text(relative_display(file, working_dir));
}

}  // namespace quorvel::capabilities::tools
