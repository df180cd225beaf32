// The `sensitive-paths` row and the tool it shows the approver.
#include "harness/plugins/sensitive_paths_row.hpp"

#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "capabilities/shell/sensitive_call.hpp"
#include "capabilities/tools/tool_paths.hpp"
#include "harness/approval.hpp"
#include "harness/plugins/policy_rows.hpp"
#include "harness/plugins/sensitive_gate_mount.hpp"
#include "harness/seams.hpp"
#include "harness/tool_call_chain.hpp"
#include "harness/tool_exec.hpp"
#include "harness/toolbox.hpp"
#include "plexus/core.hpp"

namespace quorvel::harness::sensitive_paths {

namespace fs = std::filesystem;
namespace sensitive_path = capabilities::shell::sensitive_path;

namespace sensitive_row_detail {

constexpr char kKeySeparator = '\x1f';

// The named paths, resolved and canonicalised where the world can, joined with U+001F: the same
// files in the same order give the same key. None without a named path.
async::Task<std::optional<std::string>> paths_key(std::string arguments, fs::path cwd,
                                                  const capabilities::world::World& world) {
    const nlohmann::json document = nlohmann::json::parse(arguments, nullptr, /*allow_exceptions=*/false);
    if (document.is_discarded()) co_return std::nullopt;
    std::optional<std::string> key;
    for (const std::string& target : sensitive_path::extract_target_paths(arguments)) {
        fs::path path = capabilities::tools::resolve_tool_path(target, cwd);
        auto canonical = co_await world.resolve(path);
        if (canonical) path = *canonical;
        if (key) key->push_back(kKeySeparator);
        key = key.value_or(std::string()) + path.string();
    }
    co_return key;
}

class Handler final : public plexus::ChainHandler<ToolCallChain> {
public:
    Handler(plexus::Context fallback, std::shared_ptr<const sensitive_path::SensitivePaths> sensitive)
        : fallback_(std::move(fallback)), sensitive_(std::move(sensitive)) {}

    plexus::Async<kernel::ToolResult> call(ToolCallChain payload, plexus::Next<ToolCallChain> next) override {
        if (payload.approved == static_cast<std::uint8_t>(Approval::Asked))
            co_return co_await plexus::event::run_next(std::move(next), std::move(payload));
        const plexus::Context ctx = plexus::context::current_or(fallback_);
        std::shared_ptr<plexus::Approver> approver = plexus::service::lookup<plexus::seams::Approval>(ctx);
        kernel::ToolHandle tool;
        if (auto toolbox = service::lookup_tools(ctx.core(), ctx.realm()); toolbox && approver)
            tool = seams::toolbox_find(*toolbox, payload.call.name);
        if (!tool) co_return co_await plexus::event::run_next(std::move(next), std::move(payload));

        const sensitive_gate::CallPlace place = sensitive_gate::call_place(ctx, payload);
        const capabilities::world::World& world = *place.world;
        const fs::path& cwd = place.cwd;
        auto checking = sensitive_path::call_touches_sensitive_path(*sensitive_, payload.call.arguments, cwd, world);
        const bool sensitive = co_await std::move(checking);
        if (!sensitive) co_return co_await plexus::event::run_next(std::move(next), std::move(payload));

        // A call that changes something is asked here too, without any standing grant covering it
        // (no "always allow" may reach `~/.ssh/authorized_keys`); approved, it counts as asked, so
        // the ordinary gate does not ask again.
        const bool mutating = tool->is_mutating(payload.call.arguments);
        std::optional<std::string> key;
        if (!mutating) {
            auto keying = paths_key(payload.call.arguments, cwd, world);
            key = co_await std::move(keying);
        }
        auto shown = std::make_shared<SensitiveCallTool>(tool, std::move(key), /*grantable=*/!mutating);
        auto asking = approver->approve(payload.call, std::move(shown));
        const plexus::Verdict verdict = co_await std::move(asking);
        if (verdict.refusal) co_return exec::error_result(payload.call.id, refused_text(*verdict.refusal));
        if (mutating) payload.approved = static_cast<std::uint8_t>(Approval::Asked);
        co_return co_await plexus::event::run_next(std::move(next), std::move(payload));
    }

private:
    plexus::Context fallback_;
    std::shared_ptr<const sensitive_path::SensitivePaths> sensitive_;
};

plexus::Async<Result<void>> mount(plexus::Context ctx, const plexus::RowConfig&) {
    return sensitive_gate::mount(std::move(ctx), [](plexus::Context fallback, sensitive_gate::SensitivePathsPtr paths) {
        return std::make_shared<Handler>(std::move(fallback), std::move(paths));
    });
}

}  // namespace sensitive_row_detail

SensitiveCallTool::SensitiveCallTool(kernel::ToolHandle wrapped, std::optional<std::string> key, bool grantable)
    : name_(wrapped->name() + " (sensitive path)"),
      key_(std::move(key)),
      wrapped_(std::move(wrapped)),
      grantable_(grantable) {}

nlohmann::ordered_json SensitiveCallTool::input_schema() const { return wrapped_->input_schema(); }

std::string SensitiveCallTool::permission_key(std::string_view arguments) const {
    if (!grantable_) return std::string(kernel::kNeverGrant);
    if (key_) return *key_;
    return wrapped_->permission_key(arguments);
}

// Never a family: a session-wide grant for the tool (say every `bash` command after one asked
// `npm install`) would otherwise let it read credentials unasked; only the key naming these very
// files can stand.
std::optional<std::string> SensitiveCallTool::grant_scope(std::string_view) const { return std::nullopt; }

std::string refused_text(std::string_view reason) {
    return "Refused: the arguments name a sensitive path (credentials, keys, `.env`) and " + std::string(reason);
}

}  // namespace quorvel::harness::sensitive_paths

namespace quorvel::harness::policy {

std::shared_ptr<plexus::Plugin> sensitive_paths_row() {
    return make_row({"sensitive-paths",
                     "ask before a read-only tool touches credentials, keys or `.env` — through the approval seam",
                     {"product-dirs", "tools"},
                     {"approval", "fs"},
                     {}},
                    [](plexus::Context ctx, const plexus::RowConfig& config) {
                        return sensitive_paths::sensitive_row_detail::mount(std::move(ctx), config);
                    });
}

}  // namespace quorvel::harness::policy
