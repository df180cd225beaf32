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

namespace {

// Text whose components are all non-empty and none is ".", so that comparing and joining it
// component by component gives back the same bytes.
bool search_path_is_plain(std::string_view text) {
    if (text.empty() || text.back() == '/') return false;
    if (text == "." || text.starts_with("./") || text.ends_with("/.")) return false;
    return text.find("//") == std::string_view::npos && text.find("/./") == std::string_view::npos;
}

bool search_path_is_ascii_without_backslash(std::string_view text) {
    for (const char c : text)
        if (static_cast<unsigned char>(c) >= 0x80 || c == '\\') return false;
    return true;
}

}  // namespace

std::string shown_search_path(const std::filesystem::path& file, const std::filesystem::path& working_dir) {
    if (working_dir.empty()) return display_path(file);
    // The common case, a plain ASCII path below a plain working directory, is its own tail: a
    // glob over a big tree shows tens of thousands of them.
    const std::string_view dir = working_dir.native();
    const std::string_view text = file.native();
    if (text.size() > dir.size() + 1 && text.starts_with(dir) && text[dir.size()] == '/' &&
        search_path_is_plain(dir)) {
        const std::string_view rest = text.substr(dir.size() + 1);
        if (search_path_is_plain(rest) && search_path_is_ascii_without_backslash(rest)) return std::string(rest);
    }
    return display_path_text(relative_display(file, working_dir));
}

}  // namespace quorvel::capabilities::tools
