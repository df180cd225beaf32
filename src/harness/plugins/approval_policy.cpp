// The `approval` row: a fixed policy fills the `approval` seam and the approval gate asks it.
#include "harness/plugins/approval_policy.hpp"

#include <algorithm>
#include <utility>

#include "harness/plugins/approval_gate.hpp"
#include "harness/plugins/policy_rows.hpp"
#include "plexus/config_record.hpp"
#include "plexus/core.hpp"
#include "plexus/seams.hpp"
#include "plexus/service.hpp"

namespace quorvel::harness::approval {

namespace policy_detail {

// Answers approval requests from a configured row, without asking anyone. mount_approval reads the
// row, fills the approval seam with an ApprovalPolicy and subscribes the gate, which then reaches
// decide through approve. decide goes through the deny list, the allow list and the mode in that
// order, and its refusals take their wording from the three text functions. It changes no state,
// so one call's verdict does not affect the next.
bool listed(const std::vector<std::string>& names, std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// Either error returns before subscribe_gate, so the gate is added only once the policy is in
// place.
plexus::Async<Result<void>> mount_approval(plexus::Context ctx, const plexus::RowConfig& config) {
    auto row = plexus::row_config::read_for_mount<plexus::ApprovalRow>(ctx, config);
    if (!row) co_return std::move(row).error();
    auto filled = plexus::service::fill<plexus::seams::Approval>(ctx, std::make_shared<ApprovalPolicy>(std::move(*row)));
    if (!filled) co_return std::move(filled).error();
    subscribe_gate(ctx, plexus::Priority::normal);
    co_return ok();
}

}  // namespace policy_detail

// The gate puts its own prefix in front, so for "bash" the result reads "Refused: `bash` is denied
// by configuration".
std::string denied_by_configuration_text(std::string_view tool) {
    return "`" + std::string(tool) + "` is denied by configuration";
}

std::string deny_risky_text(std::string_view tool) {
    return "`" + std::string(tool) +
           "` is risky and this harness refuses risky calls without asking (approval mode `deny-risky`, and nothing "
           "here can ask a human).\n  To let it run: rerun with `--profile repl` or `--tui` to be asked, `--yolo` to "
           "allow everything, or allow just this tool with `--patch` on the `permissions` row.";
}

std::string read_only_text(std::string_view tool) {
    return "`" + std::string(tool) +
           "` may have side effects and this harness is read-only (approval mode `read-only`). Rerun without "
           "`--plan`/`--read-only` to allow changes.";
}

plexus::Verdict ApprovalPolicy::decide(std::string_view tool_name, std::string_view arguments,
                                       const kernel::AgentTool* tool) const {
    if (policy_detail::listed(row_.deny, tool_name)) return plexus::Verdict::refused(denied_by_configuration_text(tool_name));
    // Comes before the mode, so a listed tool runs even under read_only and even when it mutates.
    if (policy_detail::listed(row_.allow, tool_name)) return plexus::Verdict::approved();
    switch (row_.mode) {
        case plexus::ApprovalMode::yolo:
            return plexus::Verdict::approved();
        case plexus::ApprovalMode::deny_risky:
            // A tool nobody can look at counts as risky.
            if (!tool || tool->is_mutating(arguments)) return plexus::Verdict::refused(deny_risky_text(tool_name));
            return plexus::Verdict::approved();
        case plexus::ApprovalMode::read_only:
            // Asks about the tool as a whole, not about these arguments. A tool that is not
            // read-only but would not mutate with these arguments passes under deny_risky and is
            // refused here, as is a missing tool.
            if (tool && tool->is_read_only()) return plexus::Verdict::approved();
            return plexus::Verdict::refused(read_only_text(tool_name));
    }
    // Reached only when the mode holds none of the values above; such a mode refuses like
    // read_only.
    return plexus::Verdict::refused(read_only_text(tool_name));
}

async::Task<plexus::Verdict> ApprovalPolicy::approve(kernel::ToolCall call, kernel::ToolHandle tool) {
    // The gate names the called tool; a wrapped tool shown in its place may carry another name.
    co_return decide(call.name, call.arguments, tool.get());
}

}  // namespace quorvel::harness::approval

namespace quorvel::harness::policy {

std::shared_ptr<plexus::Plugin> approval_row() {
    return make_row({"approval", "gate tool calls on their declared risk", {"tools"}, {"approval"}, {"approval"}},
                    [](plexus::Context ctx, const plexus::RowConfig& config) {
                        return approval::policy_detail::mount_approval(std::move(ctx), config);
                    });
}

}  // namespace quorvel::harness::policy
