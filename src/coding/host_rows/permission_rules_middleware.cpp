// The tool middleware that enforces the permission rules loaded from configuration and settings files.
#include "coding/host_rows/permission_rules_middleware.hpp"

#include <utility>

#include "capabilities/shell/permission_rules.hpp"
#include "capabilities/shell/sensitive_paths.hpp"
#include "harness/tool_call_permission.hpp"
#include "kernel/message.hpp"
#include "kernel/tool.hpp"

namespace quorvel::coding::host_rows {

namespace permission_rules_middleware_detail {

namespace rules_ns = capabilities::shell::permission_rules;

// Judges a tool call by the loaded rules before it runs and turns the verdict into the answer the
// tool pipeline acts on: a denial with its text, a pass, or a continue that leaves the call to
// whoever comes next. The factory builds one object with the rules, the sensitive paths and the
// start directory, and `before_call` stores nothing of its own between calls.
class PermissionRulesMiddleware final : public kernel::ToolMiddleware {
public:
    PermissionRulesMiddleware(std::shared_ptr<const rules_ns::PermissionRules> rules,
                              capabilities::shell::sensitive_path::SensitivePaths sensitive,
                              std::filesystem::path start_dir)
        : rules_(std::move(rules)), sensitive_(std::move(sensitive)), start_dir_(std::move(start_dir)) {}

    Async<kernel::MiddlewareDecision> before_call(const kernel::ToolCall& call, const kernel::ToolHandle& /*tool*/,
                                                  const kernel::ToolContext& context) override {
        // With `start_dir` at /repo, an empty working directory gives /repo, while a call made in
        // /repo/sub is judged from there.
        const std::filesystem::path& cwd = context.working_dir.empty() ? start_dir_ : context.working_dir;
        switch (harness::tool_call_permission::judge(*rules_, sensitive_, call, cwd)) {
            case rules_ns::PermissionDecision::Deny:
                co_return kernel::decision::Deny{harness::tool_call_permission::denied_text(call.name)};
            case rules_ns::PermissionDecision::Allow:
                co_return kernel::decision::Allow{};
            // Breaks out instead of answering, so a value outside the three cases would also end
            // at Continue and not at Allow.
            case rules_ns::PermissionDecision::Undecided:
                break;
        }
        co_return kernel::decision::Continue{};
    }

private:
    std::shared_ptr<const rules_ns::PermissionRules> rules_;
    capabilities::shell::sensitive_path::SensitivePaths sensitive_;
    std::filesystem::path start_dir_;
};

}  // namespace permission_rules_middleware_detail

kernel::MiddlewareHandle permission_rules_middleware(
    std::shared_ptr<const capabilities::shell::permission_rules::PermissionRules> rules,
                                                     const config::ProductDirs& dirs, std::filesystem::path start_dir) {
    // The sensitive paths are built once here, not for each call.
    return std::make_shared<permission_rules_middleware_detail::PermissionRulesMiddleware>(std::move(rules),
                                                       capabilities::shell::sensitive_path::SensitivePaths(dirs),
                                                       std::move(start_dir));
}

}  // namespace quorvel::coding::host_rows
