// The tool set's late additions and the shared approval sets.
#include "coding/parts/runtime_parts.hpp"

#include <algorithm>

namespace quorvel::coding::parts {

// Keeps a tool set's names, late additions and registry in step when a tool is added, and looks up
// or records approved keys under a lock.
void ToolSet::add_tool(kernel::ToolHandle tool) {
    std::string name = tool->name();
    if (std::find(tool_names.begin(), tool_names.end(), name) == tool_names.end()) tool_names.push_back(name);
    // This must run before the append below, or the new tool would be erased with the old one.
    std::erase_if(added_tools, [&](const kernel::ToolHandle& added) { return added->name() == name; });
    added_tools.push_back(tool);
    registry.insert(std::move(tool));
}

bool ApprovalSet::is_approved(std::string_view key) const {
    auto keys = keys_.lock();
    return keys->find(std::string(key)) != keys->end();
}

void ApprovalSet::approve(std::string key) { keys_.lock()->insert(std::move(key)); }

}  // namespace quorvel::coding::parts
