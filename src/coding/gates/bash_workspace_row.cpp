// The `tool-bash-workspace` row: a shell command that destroys or overwrites files outside the
// workspace, or touches a sensitive target, is asked about before it runs.
#include <filesystem>
#include <utility>

#include "base/async/runtime.hpp"
#include "capabilities/shell/sensitive_paths.hpp"
#include "capabilities/shell/workspace_gate.hpp"
#include "coding/gates/gate_ask.hpp"
#include "coding/gates/gate_configs.hpp"
#include "coding/gates/gate_rows.hpp"
#include "coding/gates/shell_calls.hpp"
#include "config/product_dirs.hpp"
#include "harness/plugins/policy_rows.hpp"
#include "harness/seams.hpp"
#include "plexus/config_record.hpp"
#include "plexus/core.hpp"

// g++ 12 reports Asio's own coroutine frame allocator as mismatched; the pairing is Asio's and correct.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quorvel::coding::gates {

namespace bash_workspace_detail {

namespace bwg = capabilities::shell::bash_workspace_gate;
using capabilities::shell::sensitive_path::SensitivePaths;

// Judges shell calls on their way down the tool-call chain and either hands them on or turns them
// into a question. `mount` builds the set of sensitive paths once and subscribes one gate that
// shares it. For each shell call the gate finds the tool, takes the command text and has it judged
// away from the calling task. The decision then leads to the next handler or, with a label naming
// the reason, to `ask_then_run`. The gate changes none of its own members during a call, so
// nothing carries over from one call to the next.
constexpr std::string_view kSensitiveLabel = " (destructive, sensitive target)";
constexpr std::string_view kOutsideLabel = " (writes outside the workspace)";

// Matches `RefusalText`, so `ask_then_run` can call it with the approver's reason. With no
// approver the text reads "Refused: a destructive command was not approved (nobody can approve it
// here)".
std::string destructive_refusal(std::string_view reason) {
    return "Refused: " + std::string(kDestructiveRefusal) + " (" + std::string(reason) + ")";
}

class BashWorkspaceGate final : public plexus::ChainHandler<harness::ToolCallChain> {
public:
    BashWorkspaceGate(plexus::Context ctx, std::filesystem::path working_dir, std::shared_ptr<const SensitivePaths> sensitive)
        : ctx_(std::move(ctx)), working_dir_(std::move(working_dir)), sensitive_(std::move(sensitive)) {}

    plexus::Async<kernel::ToolResult> call(harness::ToolCallChain payload,
                                           plexus::Next<harness::ToolCallChain> next) override {
        if (!is_shell_tool(payload.call.name)) co_return co_await plexus::event::run_next(std::move(next), std::move(payload));
        const plexus::Context ctx = plexus::context::current_or(ctx_);
        // Needed twice below: for the permission key and as the tool the approver is shown. A name
        // the toolbox does not know is handed on without a question, leaving the answer to the
        // rest of the chain.
        kernel::ToolHandle tool = find_tool(ctx, payload.call.name);
        if (!tool) co_return co_await plexus::event::run_next(std::move(next), std::move(payload));

        // PowerShell is not analysed: every call is asked about, whatever marked it before.
        if (is_powershell_tool(payload.call.name)) {
            // An empty grant key with `rememberable` false: there is no analysed command that an
            // allow-always answer could be tied to.
            GateRequest request{payload.call.name + std::string(kSensitiveLabel), "", std::move(tool), false};
            co_return co_await ask_then_run(find_approver(ctx), std::move(request), std::move(payload), std::move(next),
                                            destructive_refusal);
        }
        const std::optional<std::string> command = command_argument(payload.call.arguments);
        // Arguments that are no JSON object, or hold no `command` string, give nothing to judge,
        // so the call goes on.
        if (!command) co_return co_await plexus::event::run_next(std::move(next), std::move(payload));

        const std::string permission_key = tool->permission_key(payload.call.arguments);
        // Captures copies and a shared pointer instead of `this`, so the job owns what it reads
        // while it runs on another thread.
        auto judging = [command = *command, dir = working_dir_, sensitive = sensitive_, permission_key] {
            return bwg::judge(command, dir, *sensitive, permission_key);
        };
        const bwg::GateDecision decision = co_await async::spawn_blocking(std::move(judging));
        using Kind = bwg::GateDecision::Kind;
        // An earlier gate's or hook's approval settles the outside question, never the sensitive one.
        if (decision.kind == Kind::Pass || (decision.kind == Kind::AskOutside && payload.approved != 0))
            co_return co_await plexus::event::run_next(std::move(next), std::move(payload));

        // `Pass` has already returned, so what is left is a sensitive target or an outside write
        // without prior approval. An outside write by `bash` is labelled "bash (writes outside the
        // workspace)".
        const std::string_view label = decision.kind == Kind::AskSensitive ? kSensitiveLabel : kOutsideLabel;
        // Built before the payload is moved in the call below, because the label reads the tool
        // name from it. Key and `rememberable` come from the judge, unlike the PowerShell request.
        GateRequest request{payload.call.name + std::string(label), decision.grant_key, std::move(tool),
                            decision.rememberable};
        co_return co_await ask_then_run(find_approver(ctx), std::move(request), std::move(payload), std::move(next),
                                        destructive_refusal);
    }

private:
    plexus::Context ctx_;
    std::filesystem::path working_dir_;
    std::shared_ptr<const SensitivePaths> sensitive_;
};

// Subscribing comes last, so a bad configuration or missing product directories return an error
// with no gate left in the chain.
plexus::Async<Result<void>> mount(plexus::Context ctx, const plexus::RowConfig& config) {
    auto row = plexus::row_config::read_for_mount<BashWorkspaceRow>(ctx, config);
    if (!row) co_return std::move(row).error();
    auto dirs = harness::service::require_product_dirs(ctx.core(), ctx.realm());
    if (!dirs) co_return std::move(dirs).error();
    auto sensitive = std::make_shared<const SensitivePaths>(**dirs);
    harness::event::subscribe_tool_call(
        ctx, std::make_shared<BashWorkspaceGate>(ctx, std::filesystem::path(row->working_dir), std::move(sensitive)),
        plexus::Priority::high);
    co_return ok();
}

}  // namespace bash_workspace_detail

// `product-dirs` is read once at mount, whereas the tools and the approver are looked up during
// calls; without an approver, a command that needs a question is refused.
std::shared_ptr<plexus::Plugin> bash_workspace_row() {
    return harness::policy::make_row(
        {"tool-bash-workspace",
         "a destructive shell command reaching outside the workspace is asked about",
         {"product-dirs", "tools"},
         {"approval"},
         {}},
        [](plexus::Context ctx, const plexus::RowConfig& config) {
            return bash_workspace_detail::mount(std::move(ctx), config);
        });
}

}  // namespace quorvel::coding::gates

#pragma GCC diagnostic pop
