// Looking tool names up in a delegated agent's toolbox.
#include "harness/subagent/tool_lookup.hpp"

#include "harness/toolbox.hpp"

namespace quorvel::harness::subagent {

std::optional<std::string> first_available_tool(std::span<const std::string> names, const plexus::Toolbox* toolbox) {
    if (!toolbox) return std::nullopt;
    for (const std::string& name : names)
        if (seams::toolbox_find(*toolbox, name)) return name;
    return std::nullopt;
}

}  // namespace quorvel::harness::subagent
