// One verdict of permission rules over a tool call, as the tool will receive its arguments.
#pragma once

#include <filesystem>
#include <string>

#include "capabilities/shell/rule_set.hpp"

namespace quorvel::kernel {
struct ToolCall;
}

namespace quorvel::capabilities::shell::permission_rules {
class PermissionRules;
}

namespace quorvel::harness::tool_call_permission {

// The arguments are judged as given and, when they differ, as repaired: the stricter verdict holds.
capabilities::shell::permission_rules::PermissionDecision judge(
    const capabilities::shell::permission_rules::PermissionRules& rules,
    const capabilities::shell::sensitive_path::SensitivePaths& sensitive, const kernel::ToolCall& call,
    const std::filesystem::path& cwd);

// The refusal a denied call answers with.
std::string denied_text(const std::string& tool_name);

}  // namespace quorvel::harness::tool_call_permission
