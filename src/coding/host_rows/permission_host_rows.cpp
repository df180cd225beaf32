// `grants-host`, `modes-host` and `plan-mode-live`: the runtime's grants, rule store and live
// switches placed in the tree, and plan mode enforced from the live switch.
#include "coding/host_rows/permission_host_rows.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "harness/approval.hpp"
#include "harness/plugins/agent_loop_events.hpp"
#include "harness/plugins/policy_rows.hpp"
#include "harness/request_tail.hpp"
#include "harness/seams.hpp"
#include "harness/tool_call_chain.hpp"
#include "harness/tool_exec.hpp"
#include "harness/toolbox.hpp"
#include "plexus/core.hpp"

namespace quorvel::coding::host_rows {

namespace permission_rows_detail {

// Builds three plugin rows over one shared PermissionBinding: two place its grants, rule store and
// mode switches into the tree's services, and the third hooks plan mode into the tool-call and
// model-request chains. On a tool call the gate finds the tool, reads the plan switch and either
// answers with an error result or hands the payload on. On a model request a reminder is appended
// while the same switch is on. Both handlers look the switch up as they run, not at mount, so a
// flip reaches a tree that is already built.
constexpr std::array<std::string_view, 3> kScheduleWriters{"schedule_create", "schedule_update", "schedule_delete"};

// A tree with no modes service counts as not planning, so the gate and the reminder then let
// everything through unchanged.
bool plan_mode_on(const plexus::Context& ctx) {
    auto modes = harness::service::lookup_modes(ctx);
    return modes && modes->plan();
}

// Takes the place of a null `plan_state`, so the gate can call `state_` without a null check; MCP
// tools that are not read-only then go to the approver.
class NoMcpAllowed final : public PlanModeState {
public:
    bool mcp_tool_allowed(std::string_view) const override { return false; }
};

// Tells two families apart by name. A name without the `mcp__` prefix is judged by `is_mutating`
// and refused outright; an `mcp__` tool that is not read-only may still run if it was allowed
// beforehand or the approver says yes.
class PlanToolGate final : public plexus::ChainHandler<harness::ToolCallChain> {
public:
    PlanToolGate(plexus::Context fallback, std::shared_ptr<PlanModeState> state)
        : fallback_(std::move(fallback)), state_(std::move(state)) {}

    plexus::Async<kernel::ToolResult> call(harness::ToolCallChain payload,
                                           plexus::Next<harness::ToolCallChain> next) override {
        const plexus::Context ctx = plexus::context::current_or(fallback_);
        kernel::ToolHandle tool;
        if (auto toolbox = harness::service::lookup_tools(ctx.core(), ctx.realm()))
            tool = harness::seams::toolbox_find(*toolbox, payload.call.name);
        // An unknown name goes on as it came, whether planning or not, since there is no handle to
        // judge it by. Below this line `tool` is non-null and plan mode was on when read.
        if (!tool || !plan_mode_on(ctx)) co_return co_await plexus::event::run_next(std::move(next), std::move(payload));

        const std::string& name = payload.call.name;
        if (!name.starts_with("mcp__")) {
            // These three are refused by name, even where `is_mutating` would answer false for the
            // call.
            const bool schedules = std::find(kScheduleWriters.begin(), kScheduleWriters.end(), name) != kScheduleWriters.end();
            if (schedules || tool->is_mutating(payload.call.arguments))
                co_return harness::exec::error_result(payload.call.id, plan_mode_blocked_text(name));
            co_return co_await plexus::event::run_next(std::move(next), std::move(payload));
        }
        if (tool->is_read_only()) co_return co_await plexus::event::run_next(std::move(next), std::move(payload));
        if (!state_->mcp_tool_allowed(name)) {
            // Looked up only when it is needed: a read-only tool or one allowed beforehand runs
            // even in a tree without an approver.
            auto approver = plexus::service::lookup<plexus::seams::Approval>(ctx);
            // Nobody to ask means not approved.
            if (!approver) co_return harness::exec::error_result(payload.call.id, plan_mode_not_approved_text(name));
            async::Task<plexus::Verdict> asking = approver->approve(payload.call, tool);
            const plexus::Verdict verdict = co_await std::move(asking);
            if (!verdict.is_approved())
                co_return harness::exec::error_result(payload.call.id, plan_mode_not_approved_text(name));
        }
        // Reached by a tool allowed beforehand as well as by one approved just now: both go on
        // marked as asked, while the paths above leave `approved` as it came.
        payload.approved = static_cast<std::uint8_t>(harness::Approval::Asked);
        co_return co_await plexus::event::run_next(std::move(next), std::move(payload));
    }

private:
    plexus::Context fallback_;
    std::shared_ptr<PlanModeState> state_;
};

class PlanReminder final : public plexus::ChainHandler<harness::LlmRequestChain> {
public:
    explicit PlanReminder(plexus::Context fallback) : fallback_(std::move(fallback)) {}

    plexus::Async<harness::LlmResult> call(harness::LlmRequest request, plexus::Next<harness::LlmRequestChain> next) override {
        // The request's own context wins, then the current one, then the one from the mount; it
        // decides which modes service is read.
        const plexus::Context ctx = request.context ? *request.context : plexus::context::current_or(fallback_);
        if (plan_mode_on(ctx)) harness::request::push_tail_message(request.request, std::string(kPlanModeReminder));
        co_return co_await plexus::event::run_next(std::move(next), std::move(request));
    }

private:
    plexus::Context fallback_;
};

// A failed fill ends the mount with its error. The rule store is optional: when it is null its
// seam stays unfilled and the mount still succeeds.
plexus::Async<Result<void>> mount_grants(std::shared_ptr<PermissionBinding> binding, plexus::Context ctx) {
    auto grants = plexus::service::fill<harness::seams::GrantsSeam>(ctx, binding->grants);
    if (!grants) co_return std::move(grants).error();
    if (binding->rule_store) {
        auto store = plexus::service::fill<harness::seams::ProjectRuleStoreSeam>(ctx, binding->rule_store);
        if (!store) co_return std::move(store).error();
    }
    co_return ok();
}

plexus::Async<Result<void>> mount_modes(std::shared_ptr<PermissionBinding> binding, plexus::Context ctx) {
    auto filled = plexus::service::fill<plexus::seams::ModesSeam>(ctx, binding->modes);
    if (!filled) co_return std::move(filled).error();
    co_return ok();
}

plexus::Async<Result<void>> mount_plan_mode(std::shared_ptr<PermissionBinding> binding, plexus::Context ctx) {
    std::shared_ptr<PlanModeState> state = binding->plan_state;
    if (!state) state = std::make_shared<NoMcpAllowed>();
    harness::event::subscribe_tool_call(ctx, std::make_shared<PlanToolGate>(ctx, std::move(state)),
                                        plexus::Priority::high);
    harness::event::on_request_pipeline(ctx, std::make_shared<PlanReminder>(ctx), plexus::Priority::normal);
    co_return ok();
}

}  // namespace permission_rows_detail

// `rule_store` and `plan_state` stay null, which the mounts accept. Each call makes new objects,
// so two bindings built here share no switches or grants.
std::shared_ptr<PermissionBinding> PermissionBinding::standin() {
    auto binding = std::make_shared<PermissionBinding>();
    binding->modes = std::make_shared<ModeSwitches>();
    binding->grants = std::make_shared<SessionGrants>(std::make_shared<capabilities::tools::SessionApprovals>());
    return binding;
}

std::string plan_mode_blocked_text(std::string_view tool) {
    return "plan mode is active — `" + std::string(tool) +
           "` would modify the workspace and is blocked. Only read-only tools are allowed: explore and present a plan "
           "for the user to approve before making changes.";
}

std::string plan_mode_not_approved_text(std::string_view tool) {
    return "plan mode: `" + std::string(tool) +
           "` was not approved — present a plan and switch to build mode to run it.";
}

std::shared_ptr<plexus::Plugin> grants_host_row(std::shared_ptr<PermissionBinding> binding) {
    return harness::policy::make_row(
        {"grants-host", "the coding runtime's session grants, so a rebuilt tree remembers what the person allowed",
         {}, {}, {"grants", "project-rule-store"}},
        [binding = std::move(binding)](plexus::Context ctx, const plexus::RowConfig&) {
            return permission_rows_detail::mount_grants(binding, std::move(ctx));
        });
}

std::shared_ptr<plexus::Plugin> modes_host_row(std::shared_ptr<PermissionBinding> binding) {
    return harness::policy::make_row(
        {"modes-host", "the coding runtime's plan and accept-edits switches, read live", {}, {}, {"modes"}},
        [binding = std::move(binding)](plexus::Context ctx, const plexus::RowConfig&) {
            return permission_rows_detail::mount_modes(binding, std::move(ctx));
        });
}

// Names the three services the gate looks up while running; the last list is empty because this
// mount fills none.
std::shared_ptr<plexus::Plugin> plan_mode_live_row(std::shared_ptr<PermissionBinding> binding) {
    return harness::policy::make_row(
        {"plan-mode-live",
         "plan mode switched live: mutating tools refused, MCP tools asked about, a request-tail reminder",
         {"tools"}, {"modes", "approval"}, {}},
        [binding = std::move(binding)](plexus::Context ctx, const plexus::RowConfig&) {
            return permission_rows_detail::mount_plan_mode(binding, std::move(ctx));
        });
}

}  // namespace quorvel::coding::host_rows
