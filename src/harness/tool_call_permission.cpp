// One verdict of permission rules over a tool call, as the tool will receive its arguments.
#include "harness/tool_call_permission.hpp"

#include "capabilities/shell/permission_rules.hpp"
#include "capabilities/tools/repair.hpp"
#include "kernel/message.hpp"

namespace quorvel::harness::tool_call_permission {

namespace rules = capabilities::shell::permission_rules;

// Combines up to two rule evaluations of one tool call into a single verdict. The arguments are
// judged as written, then again after `repair_tool_arguments`, because a repair can change what a
// rule matches. A Deny from either pass is returned as such, and the first one ends the work
// before any repair is tried.
rules::PermissionDecision judge(const rules::PermissionRules& rule_set,
                                const capabilities::shell::sensitive_path::SensitivePaths& sensitive,
                                const kernel::ToolCall& call, const std::filesystem::path& cwd) {
    const rules::PermissionDecision raw = rule_set.evaluate(sensitive, call.name, call.arguments, cwd);
    if (raw == rules::PermissionDecision::Deny) return raw;
    const std::string repaired = capabilities::tools::repair::repair_tool_arguments(call.name, call.arguments);
    // An unchanged text would be judged the same way, so the first verdict stands.
    if (repaired == call.arguments) return raw;
    const rules::PermissionDecision fixed = rule_set.evaluate(sensitive, call.name, repaired, cwd);
    if (fixed == rules::PermissionDecision::Deny) return fixed;
    // Allow needs both passes: raw Undecided with repaired Allow gives Undecided.
    return raw == rules::PermissionDecision::Allow && fixed == rules::PermissionDecision::Allow
               ? rules::PermissionDecision::Allow
               : rules::PermissionDecision::Undecided;
}

std::string denied_text(const std::string& tool_name) {
    return "Refused: `" + tool_name + "` is denied by a `[permissions] deny` rule";
}

}  // namespace quorvel::harness::tool_call_permission
