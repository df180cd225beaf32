// The `tool-write-approval` row: writes to sensitive targets are asked about every time, writes
// outside the workspace unless an earlier gate approved them; the rest are marked approved.
#include <filesystem>
#include <utility>
#include <vector>

#include "base/async/runtime.hpp"
#include "capabilities/shell/sensitive_paths.hpp"
#include "capabilities/shell/workspace_gate.hpp"
#include "capabilities/tools/write_approval.hpp"
#include "coding/gates/gate_ask.hpp"
#include "coding/gates/gate_configs.hpp"
#include "coding/gates/gate_rows.hpp"
#include "coding/gates/write_calls.hpp"
#include "config/product_dirs.hpp"
#include "harness/host_services.hpp"
#include "harness/plugins/policy_rows.hpp"
#include "harness/seams.hpp"
#include "plexus/config_record.hpp"
#include "plexus/core.hpp"

// g++ 12 reports Asio's own coroutine frame allocator as mismatched; the pairing is Asio's and correct.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quorvel::coding::gates {

namespace write_approval_detail {

namespace wa = capabilities::tools::write_approval;
using capabilities::shell::sensitive_path::SensitivePaths;

// Sorts each file-writing tool call into one of three verdicts before the call goes further down
// the chain. The handler copies what it needs out of the call, has judge_write work out the
// verdict on a blocking job, and then marks the call allowed, passes it on unmarked, or turns it
// into a question through ask_then_run. mount builds the sensitive-path table once and subscribes
// the handler at high priority; the table is const and shared with the judging jobs.
struct WriteVerdict {
    enum class Kind { AskSensitive, Allow, Outside };
    Kind kind = Kind::Outside;
    // Filled from the scope key for Outside alone; AskSensitive and Allow carry an empty key.
    std::string grant_key;
};

// Touches the disk: links are followed for the protected test and the workspace test.
WriteVerdict judge_write(std::string_view tool, std::string_view arguments, const std::filesystem::path& working_dir,
                         const SensitivePaths& sensitive, bool accept_edits) {
    const std::vector<std::string> paths = written_paths(tool, arguments);
    // The raw argument text is tested as a whole, so this check also runs when written_paths got
    // nothing, for instance from text that is not a JSON object. A hit here skips the disk work of
    // the loop below.
    bool hit = sensitive.is_sensitive(arguments);
    for (std::size_t i = 0; !hit && i < paths.size(); ++i)
        hit = capabilities::shell::bash_workspace_gate::is_protected_command_target(paths[i], working_dir,
                                                                                  sensitive.data_dir());
    if (hit) return {WriteVerdict::Kind::AskSensitive, {}};
    // The order matters: accept_edits comes after the sensitive test, so it cannot turn a
    // sensitive write into Allow, and before the workspace test, which it makes needless.
    if (accept_edits) return {WriteVerdict::Kind::Allow, {}};
    const wa::WriteCheck check = wa::check_write_paths(tool, paths, working_dir, working_dir);
    if (check.inside) return {WriteVerdict::Kind::Allow, {}};
    return {WriteVerdict::Kind::Outside, check.scope_key};
}

class WriteApprovalGate final : public plexus::ChainHandler<harness::ToolCallChain> {
public:
    WriteApprovalGate(plexus::Context ctx, WriteApprovalRow row, std::shared_ptr<const SensitivePaths> sensitive)
        : ctx_(std::move(ctx)), row_(std::move(row)), sensitive_(std::move(sensitive)) {}

    plexus::Async<kernel::ToolResult> call(harness::ToolCallChain payload,
                                           plexus::Next<harness::ToolCallChain> next) override {
        if (!is_write_tool(payload.call.name))
            co_return co_await plexus::event::run_next(std::move(next), std::move(payload));
        // One context serves the mode, tool and approver lookups of this call; the one kept from
        // mount is handed in as the fallback.
        const plexus::Context ctx = plexus::context::current_or(ctx_);
        bool accept_edits = row_.accept_edits;
        // The row's own setting wins when it is on. Otherwise the modes service is asked on each
        // write call, so a mode switched mid-session counts from the next write; with no such
        // service the value stays false.
        if (!accept_edits)
            if (auto modes = harness::service::lookup_modes(ctx)) accept_edits = modes->accept_edits();

        // Everything is captured by value, because the job runs apart from this coroutine.
        // judge_write takes views and references, and they point into the closure's own copies and
        // the table its shared pointer keeps alive.
        auto judging = [tool = payload.call.name, arguments = payload.call.arguments,
                        dir = std::filesystem::path(row_.working_dir), sensitive = sensitive_, accept_edits] {
            return judge_write(tool, arguments, dir, *sensitive, accept_edits);
        };
        // judge_write reads the file system, so it is kept off the thread that runs the
        // coroutines.
        const WriteVerdict verdict = co_await async::spawn_blocking(std::move(judging));
        if (verdict.kind == WriteVerdict::Kind::Allow) {
            mark_allowed(payload);
            co_return co_await plexus::event::run_next(std::move(next), std::move(payload));
        }
        // Another gate's or a hook's approval settles the outside question, never the sensitive one.
        if (verdict.kind == WriteVerdict::Kind::Outside && payload.approved != 0)
            co_return co_await plexus::event::run_next(std::move(next), std::move(payload));

        // From here the verdict is AskSensitive, or Outside with payload.approved still 0; the
        // other cases have returned above.
        kernel::ToolHandle tool = find_tool(ctx, payload.call.name);
        if (!tool) co_return co_await plexus::event::run_next(std::move(next), std::move(payload));
        const bool sensitive = verdict.kind == WriteVerdict::Kind::AskSensitive;
        // For write_file outside the workspace the title is "write_file (outside the workspace)",
        // with the scope key and a last field of true; for a sensitive target it is "write_file
        // (sensitive target)", with an empty key and false. The title is built as a new string,
        // since the payload is moved away in the next statement.
        GateRequest request{payload.call.name + (sensitive ? " (sensitive target)" : " (outside the workspace)"),
                            verdict.grant_key, std::move(tool), !sensitive};
        co_return co_await ask_then_run(find_approver(ctx), std::move(request), std::move(payload), std::move(next),
                                        refused_plain);
    }

private:
    plexus::Context ctx_;
    WriteApprovalRow row_;
    std::shared_ptr<const SensitivePaths> sensitive_;
};

// Both error returns come before the subscription, so a mount that fails leaves no handler behind.
plexus::Async<Result<void>> mount(plexus::Context ctx, const plexus::RowConfig& config) {
    auto row = plexus::row_config::read_for_mount<WriteApprovalRow>(ctx, config);
    if (!row) co_return std::move(row).error();
    auto dirs = harness::service::require_product_dirs(ctx.core(), ctx.realm());
    if (!dirs) co_return std::move(dirs).error();
    auto sensitive = std::make_shared<const SensitivePaths>(**dirs);
    harness::event::subscribe_tool_call(ctx, std::make_shared<WriteApprovalGate>(ctx, std::move(*row), std::move(sensitive)),
                                        plexus::Priority::high);
    co_return ok();
}

}  // namespace write_approval_detail

std::shared_ptr<plexus::Plugin> write_approval_row() {
    // The two name lists match how the code treats them: mount returns an error without the
    // product directories, while a call carries on when no modes service is found.
    return harness::policy::make_row(
        {"tool-write-approval",
         "a write outside the workspace is asked about; a sensitive one, every time",
         {"product-dirs", "tools"},
         {"approval", "modes"},
         {}},
        [](plexus::Context ctx, const plexus::RowConfig& config) {
            return write_approval_detail::mount(std::move(ctx), config);
        });
}

}  // namespace quorvel::coding::gates

#pragma GCC diagnostic pop
