// The `delegation-bounds` row: refuses outright what a delegated agent may never do.
#include "harness/plugins/delegation_bounds.hpp"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "capabilities/shell/sensitive_call.hpp"
#include "harness/agent.hpp"
#include "harness/delegation_lane.hpp"
#include "harness/plugins/policy_rows.hpp"
#include "harness/plugins/sensitive_gate_mount.hpp"
#include "harness/seams.hpp"
#include "harness/tool_call_chain.hpp"
#include "harness/tool_exec.hpp"
#include "plexus/core.hpp"

namespace quorvel::harness::delegation_bounds {

namespace fs = std::filesystem;
namespace scope_gate = capabilities::tools::scope_gate;
namespace sensitive_path = capabilities::shell::sensitive_path;

namespace bounds_detail {

// Calls from a delegated agent, or in a realm that has a lane, pass three checks before the tool
// may run: the tool's name, the paths its arguments touch, then the lane its writes must stay in.
// The first check that objects ends the call with an error result, and the rest of the chain is
// not run. Calls from other agents go straight through. The lane check picks a parser by tool
// name, since each write tool carries its paths in a different shape.
constexpr std::array<std::string_view, 6> kNeverDelegated{"bash", "bash_start", "pwsh", "pwsh_start", "team", "task"};

// Checks the one `path` a search_replace works under. It is compared with the scope's directories,
// since the call can rewrite everything below that path and not just a single file.
std::optional<std::string> search_replace_refusal(std::string_view arguments, const scope_gate::CheckContext& context) {
    const std::string& scope = context.matcher.text();
    // Malformed JSON gives a discarded value instead of an exception. That is not an object, so it
    // ends in the same refusal as a missing or non-string `path`.
    const nlohmann::json document = nlohmann::json::parse(arguments, nullptr, /*allow_exceptions=*/false);
    const auto path = document.is_object() ? document.find("path") : document.end();
    if (path == document.end() || !path->is_string())
        return "worker search_replace has no `path`, which would rewrite the whole tree; restrict `path` to within "
               "the declared scope [" + scope + "].";
    const std::string& text = path->get_ref<const std::string&>();
    // The later checks work on the path relative to the working directory, so a path that has no
    // such form is refused first.
    auto relative = scope_gate::relative_to_workdir(context.working_dir, text);
    if (!relative) return "worker edit out of scope: " + text + " is outside the working directory.";
    // Comes before the scope test, so a scope that covers the git directory still does not open
    // it.
    if (scope_gate::touches_git_dir(*relative)) return scope_gate::git_denied_message("search_replace", *relative);
    if (scope_gate::within_scope_prefixes(context.matcher.directories(), *relative)) return std::nullopt;
    return scope_gate::worker_out_of_scope_message(*relative, scope);
}

// Every element of `files` is a `write_file`-like edit of its `file_path`.
std::optional<std::string> parallel_edit_refusal(std::string_view arguments, const scope_gate::CheckContext& context) {
    constexpr std::string_view kTool = "parallel_edit_files";
    const nlohmann::json document = nlohmann::json::parse(arguments, nullptr, /*allow_exceptions=*/false);
    const auto files = document.is_object() ? document.find("files") : document.end();
    // An empty list is refused like a missing one; the loop below would otherwise find nothing to
    // object to and let the call pass.
    if (files == document.end() || !files->is_array() || files->empty())
        return scope_gate::no_usable_path_message(kTool, "files");
    for (const nlohmann::json& file : *files) {
        // Each element is turned back into JSON text and checked as if it were the arguments of a
        // single-file call. One refusal stops the whole call: with three files and the second out
        // of scope, the third is not looked at and none is edited.
        if (auto refusal = scope_gate::check_file_path_call(context, kTool, file.dump())) return refusal;
    }
    return std::nullopt;
}

// Holds no state per call: the sensitive path rules are shared and read-only, and the agent and
// lane are looked up anew for each call.
class Bounds final : public plexus::ChainHandler<ToolCallChain> {
public:
    Bounds(plexus::Context fallback, std::shared_ptr<const sensitive_path::SensitivePaths> sensitive)
        : fallback_(std::move(fallback)), sensitive_(std::move(sensitive)) {}

    plexus::Async<kernel::ToolResult> call(ToolCallChain payload, plexus::Next<ToolCallChain> next) override {
        // The context of the running call decides which realm is asked for its lane and agent; the
        // one given at mount serves when there is none.
        const plexus::Context ctx = plexus::context::current_or(fallback_);
        const std::shared_ptr<plexus::DelegationLane> lane = service::lookup_delegation_lane(ctx);
        const AgentRef owner = agent::lookup_realm_agent(ctx);
        const bool delegated = owner && owner->parent_session_id().has_value();
        // Either sign is enough: an owner with a parent session, or a lane in the realm. A
        // delegated agent without a lane is still held to the checks below.
        if (!delegated && !lane) co_return co_await plexus::event::run_next(std::move(next), std::move(payload));

        const std::string& name = payload.call.name;
        // The name check comes first because it needs neither the arguments nor the disk.
        if (never_delegated(name)) co_return refused(payload, never_runs_text(name));

        const sensitive_gate::CallPlace place = sensitive_gate::call_place(ctx, payload);
        const fs::path& cwd = place.cwd;
        auto checking =
            sensitive_path::call_touches_sensitive_path(*sensitive_, payload.call.arguments, cwd, *place.world);
        const bool sensitive = co_await std::move(checking);
        if (sensitive) co_return refused(payload, sensitive_text(name));

        // Without a lane the matcher is built from an empty pattern list. The lane check still
        // runs then, so patch tools are refused either way.
        const scope_gate::CheckContext context{
            cwd, scope_gate::ScopeMatcher::from_patterns(lane ? lane->patterns() : std::vector<std::string>{})};
        if (auto refusal = lane_refusal(name, payload.call.arguments, context)) co_return refused(payload, *refusal);
        // The payload is moved only here, because the checks and the refusals above still read its
        // name, arguments and call id.
        co_return co_await plexus::event::run_next(std::move(next), std::move(payload));
    }

private:
    // The refusal is returned as an ordinary tool result under the call's own id, so the caller
    // can match it to the call it made.
    static kernel::ToolResult refused(const ToolCallChain& payload, const std::string& reason) {
        return exec::error_result(payload.call.id, "Refused: " + reason);
    }

    plexus::Context fallback_;
    std::shared_ptr<const sensitive_path::SensitivePaths> sensitive_;
};

plexus::Async<Result<void>> mount(plexus::Context ctx, const plexus::RowConfig&) {
    return sensitive_gate::mount(std::move(ctx), [](plexus::Context fallback, sensitive_gate::SensitivePathsPtr paths) {
        return std::make_shared<Bounds>(std::move(fallback), std::move(paths));
    });
}

}  // namespace bounds_detail

bool never_delegated(std::string_view tool) {
    // The prefix covers a whole family of tools, while the list matches full names only. That is
    // why `bash_start` needs its own entry beside `bash`.
    return tool.starts_with("subagent_") ||
           std::find(bounds_detail::kNeverDelegated.begin(), bounds_detail::kNeverDelegated.end(), tool) !=
               bounds_detail::kNeverDelegated.end();
}

std::string never_runs_text(std::string_view tool) { return "a delegated agent never runs `" + std::string(tool) + "`"; }

std::string sensitive_text(std::string_view tool) {
    return "a delegated agent may not touch sensitive paths (credentials, keys, `.env`): `" + std::string(tool) + "`";
}

std::optional<std::string> lane_refusal(std::string_view tool, std::string_view arguments,
                                        const scope_gate::CheckContext& context) {
    // Patch tools are refused whatever their arguments say, so neither the scope nor the paths
    // inside the patch are consulted.
    if (tool == "import_patch" || tool == "apply_patch") return std::string(kPatchesOwnedByLead);
    if (tool == "edit_file" || tool == "write_file") return scope_gate::check_file_path_call(context, tool, arguments);
    if (tool == "search_replace") return bounds_detail::search_replace_refusal(arguments, context);
    if (tool == "parallel_edit_files") return bounds_detail::parallel_edit_refusal(arguments, context);
    // A tool not named above gets no lane check, so a new tool that writes files has to be added
    // here to be bound by the lane.
    return std::nullopt;
}

}  // namespace quorvel::harness::delegation_bounds

namespace quorvel::harness::policy {

std::shared_ptr<plexus::Plugin> delegation_bounds_row() {
    return make_row({"delegation-bounds",
                     "refuse outright what a delegated agent may never do: a shell, delegating, sensitive paths, writes "
                     "outside its lane",
                     {"product-dirs", "tools"},
                     {"agents", "fs"},
                     {}},
                    [](plexus::Context ctx, const plexus::RowConfig& config) {
                        return delegation_bounds::bounds_detail::mount(std::move(ctx), config);
                    });
}

}  // namespace quorvel::harness::policy
