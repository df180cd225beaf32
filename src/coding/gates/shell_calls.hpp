// Which calls the shell gates judge, and the command text they carry.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorvel::coding::gates {

// `bash`, `bash_start`, `pwsh`, `pwsh_start`.
bool is_shell_tool(std::string_view name);
bool is_powershell_tool(std::string_view name);
// The `command` string of a JSON object; none for anything else.
std::optional<std::string> command_argument(std::string_view arguments);

}  // namespace quorvel::coding::gates
