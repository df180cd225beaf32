// The built-in tool registration.
#include "capabilities/tools/builtin.hpp"

#include <algorithm>
#include <cctype>

#include "base/env.hpp"
#include "base/utf8.hpp"
#include "capabilities/shell/shell_backend.hpp"
#include "capabilities/tools/ast_grep_tool.hpp"
#include "capabilities/tools/background_job_tools.hpp"
#include "capabilities/tools/bash_tool.hpp"
#include "capabilities/tools/edit_tool.hpp"
#include "capabilities/tools/glob_tool.hpp"
#include "capabilities/tools/grep_tool.hpp"
#include "capabilities/tools/list_tool.hpp"
#include "capabilities/tools/memory_tool.hpp"
#include "capabilities/tools/read_tool.hpp"
#include "capabilities/tools/open_file_tool.hpp"
#include "capabilities/tools/request_user_input_tool.hpp"
#include "capabilities/tools/search_replace_tool.hpp"
#include "capabilities/tools/todo_tool.hpp"
#include "capabilities/tools/write_tool.hpp"
#include "capabilities/world/opener.hpp"

namespace quorvel::capabilities::tools {

// Fills a registry with the shared tools and decides by environment switches whether three
// optional ones join them. The file and search tools that take a world each get a new unfenced
// one, while the two shell tools share one backend and equal copies of the sensitive-path rules.
// The switches are read while registering, so a later change of the environment does not add or
// remove a tool in a registry already filled.
void register_builtin_tools(const kernel::ToolRegistry& registry, bool allow_images, const config::ProductDirs& dirs) {
    registry.insert(local_read_file_tool(allow_images));
    registry.insert(std::make_shared<WriteFileTool>(new_unfenced_world()));
    registry.insert(std::make_shared<EditFileTool>(new_unfenced_world()));
    registry.insert(std::make_shared<ListDirectoryTool>(dirs, new_unfenced_world()));
    const shell::sensitive_path::SensitivePaths sensitive(dirs);
    const auto shell = std::make_shared<shell::GitBashShell>();
    // The null last argument means this registration offers no artifact store; the start tool
    // below is built the same way.
    registry.insert(std::make_shared<BashTool>(sensitive, "bash", shell, nullptr));
    registry.insert(std::make_shared<BashStartTool>(sensitive, "bash_start", shell, nullptr));
    registry.insert(std::make_shared<BashPollTool>());
    registry.insert(std::make_shared<BashKillTool>());
    registry.insert(new_search_tool<GrepTool>(dirs, new_unfenced_world()));
    registry.insert(new_search_tool<GlobTool>(dirs, new_unfenced_world()));
    registry.insert(std::make_shared<SearchReplaceTool>(dirs, new_unfenced_world()));
    registry.insert(std::make_shared<AstGrepTool>());
    registry.insert(std::make_shared<OpenFileTool>(std::make_shared<world::DesktopOpener>()));
    // Each optional tool has its own variable, and an unset one leaves the tool registered.
    if (builtin_switch_on("QUORVEL_TODO", process_env())) registry.insert(std::make_shared<TodoWriteTool>());
    if (builtin_switch_on("QUORVEL_REQUEST_USER_INPUT", process_env()))
        registry.insert(std::make_shared<RequestUserInputTool>());
    if (builtin_switch_on("QUORVEL_MEMORY_TOOL", process_env()))
        registry.insert(std::make_shared<MemoryTool>(memory::memory_store_paths(dirs)));
}

std::shared_ptr<world::LocalWorld> new_unfenced_world() { return world::LocalWorld::unfenced(); }

// The match is exact and case-sensitive. The polling and killing tools, which start no command,
// answer false.
bool is_shell_tool_name(std::string_view name) {
    return name == "bash" || name == "bash_start" || name == "pwsh" || name == "pwsh_start";
}

// Switches are on by default and go off only for "0", "false" or "off", in any letter case and
// with surrounding whitespace ignored. For example, " Off " is trimmed, lowered to "off" and
// answers false, while "no" answers true.
bool builtin_switch_on(std::string_view variable, const EnvSnapshot& env) {
    auto value = env.get(variable);
    // An unset variable or one that is not valid UTF-8 counts as on, before any trimming.
    if (!value || !utf8::is_valid(*value)) return true;
    std::string_view v = *value;
    while (!v.empty() && std::isspace(static_cast<unsigned char>(v.front()))) v.remove_prefix(1);
    while (!v.empty() && std::isspace(static_cast<unsigned char>(v.back()))) v.remove_suffix(1);
    std::string lower(v);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == "0" || lower == "false" || lower == "off") return false;
    // For this variable alone, a value that is set but blank means off. The other two stay on with
    // a blank value, and an unset variable has already answered true above.
    if (variable == "QUORVEL_REQUEST_USER_INPUT" && lower.empty()) return false;
    return true;
}

}  // namespace quorvel::capabilities::tools
