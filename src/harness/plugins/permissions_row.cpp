// The `permissions` row: declarative allow and deny rules decide tool calls before anyone is asked.
#include <filesystem>
#include <optional>
#include <utility>

#include "capabilities/shell/permission_rules.hpp"
#include "capabilities/shell/sensitive_paths.hpp"
#include "harness/plugins/policy_rows.hpp"
#include "harness/seams.hpp"
#include "harness/tool_call_chain.hpp"
#include "harness/tool_call_permission.hpp"
#include "harness/tool_exec.hpp"
#include "plexus/config_record.hpp"
#include "plexus/core.hpp"
#include "plexus/row_records.hpp"

namespace quorvel::harness::permissions_row {

namespace rules = capabilities::shell::permission_rules;
namespace sensitive_path = capabilities::shell::sensitive_path;

// Judges each tool call against configured rules and either refuses it, marks it approved or lets
// it through unchanged. Mounting parses the allow and deny lists, stops on a rule it cannot parse,
// and builds the sensitive-path check from the product directories; the handler then holds all of
// this for its lifetime and consults it before the rest of the chain runs. Changed rules therefore
// need a new mount.
class RuleGate final : public plexus::ChainHandler<ToolCallChain> {
public:
    RuleGate(std::shared_ptr<const rules::PermissionRules> rule_set, sensitive_path::SensitivePaths sensitive,
             std::optional<std::filesystem::path> root)
        : rules_(std::move(rule_set)), sensitive_(std::move(sensitive)), root_(std::move(root)) {}

    plexus::Async<kernel::ToolResult> call(ToolCallChain payload, plexus::Next<ToolCallChain> next) override {
        // Relative paths in the call resolve against its working directory, else the row's root.
        const std::filesystem::path& cwd =
            payload.working_dir.empty() && root_ ? *root_ : payload.working_dir;
        // The verdict must come before the payload is moved on, because `cwd` may refer to the
        // directory inside it.
        switch (tool_call_permission::judge(*rules_, sensitive_, payload.call, cwd)) {
            case rules::PermissionDecision::Deny:
                // Returning without running `next` keeps the call from reaching later handlers and
                // the tool; the caller gets an error result under the same call id.
                co_return exec::error_result(payload.call.id, tool_call_permission::denied_text(payload.call.name));
            case rules::PermissionDecision::Allow:
                // Approval is only recorded on the payload. The call still goes down the chain,
                // where later handlers can read the mark.
                payload.approved = static_cast<std::uint8_t>(Approval::Allowed);
                break;
            // No rule settled it, so the approval mark stays as it arrived and the decision is
            // left to later handlers.
            case rules::PermissionDecision::Undecided:
                break;
        }
        co_return co_await plexus::event::run_next(std::move(next), std::move(payload));
    }

private:
    std::shared_ptr<const rules::PermissionRules> rules_;
    sensitive_path::SensitivePaths sensitive_;
    std::optional<std::filesystem::path> root_;
};

plexus::Async<Result<void>> mount(plexus::Context ctx, const plexus::RowConfig& config) {
    auto row = plexus::row_config::read_for_mount<plexus::PermissionsRow>(ctx, config);
    if (!row) co_return std::move(row).error();
    auto rule_set = std::make_shared<const rules::PermissionRules>(row->allow, row->deny);
    // One bad rule fails the mount, so a mistyped deny cannot silently drop out. The message names
    // every rejected rule: two bad ones, `a` and `b`, give `a, b`.
    if (!rule_set->invalid().empty()) {
        std::string rejected;
        for (const std::string& text : rule_set->invalid()) rejected += (rejected.empty() ? "" : ", ") + text;
        co_return Error(ErrorKind::invalid_data, "unparseable permission rules: " + rejected);
    }
    auto dirs = service::require_product_dirs(ctx.core(), ctx.realm());
    if (!dirs) co_return std::move(dirs).error();
    std::optional<std::filesystem::path> root;
    if (row->root) root = *row->root;
    // Runs at high priority so the verdict is in the payload before handlers of lower priority see
    // the call. The double dereference goes through the result, then through the pointer it holds.
    event::subscribe_tool_call(
        ctx, std::make_shared<RuleGate>(std::move(rule_set), sensitive_path::SensitivePaths(**dirs), std::move(root)),
        plexus::Priority::high);
    co_return ok();
}

}  // namespace quorvel::harness::permissions_row

namespace quorvel::harness::policy {

// `product-dirs` is listed as required because the mount fails without it.
std::shared_ptr<plexus::Plugin> permissions_row() {
    return make_row({"permissions", "declarative allow/deny rules over tool calls", {"product-dirs", "tools"}, {}, {}},
                    [](plexus::Context ctx, const plexus::RowConfig& config) {
                        return permissions_row::mount(std::move(ctx), config);
                    });
}

}  // namespace quorvel::harness::policy
