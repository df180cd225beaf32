// The permission-rules guard: every tool call checked against the configured allow and deny rules
// before it runs; a call a deny rule covers is blocked.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/async/task.hpp"
#include "base/guarded.hpp"
#include "capabilities/shell/rule_set.hpp"

namespace quorvel::kernel {
class AgentTool;
struct ToolCall;
}  // namespace quorvel::kernel

namespace quorvel::capabilities::shell::permission_rules {

struct PermissionCheck {
    enum class Kind { Continue, Allow, Block };
    Kind kind = Kind::Continue;
    std::string text;  // the explanation (Allow) or the message (Block)

    bool operator==(const PermissionCheck&) const = default;
};

// The session's current working directory, shared with whoever changes it.
using SharedWorkingDir = std::shared_ptr<Guarded<std::optional<std::filesystem::path>>>;

class PermissionGuard {
public:
    // `start_dir` is the absolute working directory read at start, used while the session has none.
    PermissionGuard(std::shared_ptr<const sensitive_path::SensitivePaths> sensitive, std::shared_ptr<const RuleSet> rules,
                    SharedWorkingDir cwd, std::filesystem::path start_dir);

    const sensitive_path::SensitivePaths& sensitive() const { return *sensitive_; }
    const RuleSet& rules() const { return *rules_; }
    // The session's directory, or the start directory when none is set or its lock is poisoned.
    std::filesystem::path working_dir() const;

private:
    std::shared_ptr<const sensitive_path::SensitivePaths> sensitive_;
    std::shared_ptr<const RuleSet> rules_;
    SharedWorkingDir cwd_;
    std::filesystem::path start_dir_;
};

// Finishes without waiting on anything.
async::Task<PermissionCheck> deny_rule_check(const PermissionGuard& guard, const kernel::AgentTool& tool,
                                             const kernel::ToolCall& call);

}  // namespace quorvel::capabilities::shell::permission_rules
