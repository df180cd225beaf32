// Shell tool names and their command argument.
#include "coding/gates/shell_calls.hpp"

#include <nlohmann/json.hpp>

namespace quorvel::coding::gates {

// Sorts calls by exact tool name and pulls the command out of their JSON arguments, so the gates
// share one notion of a shell call.
bool is_powershell_tool(std::string_view name) { return name == "pwsh" || name == "pwsh_start"; }

bool is_shell_tool(std::string_view name) { return name == "bash" || name == "bash_start" || is_powershell_tool(name); }

std::optional<std::string> command_argument(std::string_view arguments) {
    // With exceptions off, malformed text yields a discarded value, which is no object and so
    // gives none.
    const nlohmann::json document = nlohmann::json::parse(arguments, nullptr, /*allow_exceptions=*/false);
    if (!document.is_object()) return std::nullopt;
    const auto command = document.find("command");
    if (command == document.end() || !command->is_string()) return std::nullopt;
    return command->get<std::string>();
}

}  // namespace quorvel::coding::gates
