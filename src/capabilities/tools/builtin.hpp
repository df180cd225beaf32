// The built-in tool set every product shares, and its two small companions.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "capabilities/world/local_world.hpp"
#include "kernel/tool.hpp"

namespace quorvel::config {
struct ProductDirs;
}

namespace quorvel {
class EnvSnapshot;
}

namespace quorvel::capabilities::tools {

// Fills the registry with the built-in tools, each file tool with an unfenced world of its own.
void register_builtin_tools(const kernel::ToolRegistry& registry, bool allow_images, const config::ProductDirs& dirs);

std::shared_ptr<world::LocalWorld> new_unfenced_world();

// "bash", "bash_start", "pwsh" and "pwsh_start", exactly.
bool is_shell_tool_name(std::string_view name);

// Whether QUORVEL_TODO, QUORVEL_REQUEST_USER_INPUT or QUORVEL_MEMORY_TOOL leaves its tool registered,
// read from `env` (the process snapshot at each registration).
bool builtin_switch_on(std::string_view variable, const EnvSnapshot& env);

}  // namespace quorvel::capabilities::tools
