// The permission-rules guard over the rule-set seam.
#include "capabilities/shell/permission_guard.hpp"

#include <utility>

#include "capabilities/shell/sensitive_paths.hpp"
#include "kernel/message.hpp"
#include "kernel/tool.hpp"

namespace quorvel::capabilities::shell::permission_rules {

PermissionGuard::PermissionGuard(std::shared_ptr<const sensitive_path::SensitivePaths> sensitive,
                                 std::shared_ptr<const RuleSet> rules, SharedWorkingDir cwd,
                                 std::filesystem::path start_dir)
    : sensitive_(std::move(sensitive)), rules_(std::move(rules)), cwd_(std::move(cwd)) {
    std::error_code ec;
    // The error-code overload reports failure instead of throwing and only reads `start_dir`, so
    // the given path is still whole when the next line falls back to it.
    start_dir_ = std::filesystem::absolute(start_dir, ec);
    if (ec) start_dir_ = std::move(start_dir);
}

std::filesystem::path PermissionGuard::working_dir() const {
    if (cwd_) {
        // Any result without a lock falls through to `start_dir_`, as does a session without a
        // directory. The three stars below go through the lock result, the guard and the optional;
        // the path is copied out before the lock is released.
        auto lock = cwd_->try_lock();
        if (lock && **lock) return ***lock;
    }
    return start_dir_;
}

namespace detail {

// An undecided call keeps the default `Continue` kind and an empty text.
PermissionCheck decide_permission(const PermissionGuard& guard, const kernel::AgentTool& tool,
                                  const kernel::ToolCall& call) {
    // Read once and handed to both `evaluate` and `explain`, so a directory change in between
    // cannot make the explanation disagree with the decision.
    const std::filesystem::path cwd = guard.working_dir();
    const std::string name = tool.name();
    PermissionCheck check;
    switch (guard.rules().evaluate(guard.sensitive(), name, call.arguments, cwd)) {
        case PermissionDecision::Undecided: break;
        case PermissionDecision::Allow:
            check.kind = PermissionCheck::Kind::Allow;
            check.text = guard.rules().explain(guard.sensitive(), name, call.arguments, cwd);
            break;
        case PermissionDecision::Deny:
            check.kind = PermissionCheck::Kind::Block;
            check.text = "blocked by a [permissions] deny rule: " +
                         guard.rules().explain(guard.sensitive(), name, call.arguments, cwd);
            break;
    }
    return check;
}

}  // namespace detail

// The coroutine frame keeps the parameters as references, so guard, tool and call must stay alive
// until the task has run.
async::Task<PermissionCheck> deny_rule_check(const PermissionGuard& guard, const kernel::AgentTool& tool,
                                             const kernel::ToolCall& call) {
    co_return detail::decide_permission(guard, tool, call);
}

}  // namespace quorvel::capabilities::shell::permission_rules
