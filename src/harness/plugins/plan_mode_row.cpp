// The `plan-mode` row: read-only exploration; every tool that can change something is refused.
#include <optional>
#include <utility>

#include "harness/plugins/policy_rows.hpp"
#include "harness/prompts.hpp"
#include "harness/seams.hpp"
#include "harness/tool_call_chain.hpp"
#include "harness/tool_exec.hpp"
#include "harness/toolbox.hpp"
#include "plexus/core.hpp"

namespace quorvel::harness::plan_mode_row {

// Restricts a session to read-only tools, both by refusing calls and by telling the model about
// it. The handler looks up the called tool in the toolbox and runs the rest of the chain only if
// the tool reports itself read-only; the mount subscribes that handler and adds the matching
// prompt fragment.
class PlanGate final : public plexus::ChainHandler<ToolCallChain> {
public:
    explicit PlanGate(plexus::Context fallback) : fallback_(std::move(fallback)) {}

    plexus::Async<kernel::ToolResult> call(ToolCallChain payload, plexus::Next<ToolCallChain> next) override {
        const plexus::Context ctx = plexus::context::current_or(fallback_);
        kernel::ToolHandle tool;
        // Looked up on each call, so the answer comes from the toolbox as it is now. Without a
        // toolbox or a matching tool the handle stays null.
        if (auto toolbox = service::lookup_tools(ctx.core(), ctx.realm()))
            tool = seams::toolbox_find(*toolbox, payload.call.name);
        // A null handle fails this test too, so an unknown tool is refused just like one that can
        // change something.
        if (tool && tool->is_read_only())
            co_return co_await plexus::event::run_next(std::move(next), std::move(payload));
        // The refusal is an ordinary error result that the model can read, so it also says how to
        // go on.
        co_return exec::error_result(payload.call.id,
                                     "Refused: plan mode is active, so `" + payload.call.name +
                                         "` cannot run. Finish investigating with read-only tools and present a plan "
                                         "for approval.");
    }

private:
    plexus::Context fallback_;
};

plexus::Async<Result<void>> mount(plexus::Context ctx, const plexus::RowConfig&) {
    event::subscribe_tool_call(ctx, std::make_shared<PlanGate>(ctx), plexus::Priority::high);
    // The gate works without this text, but the model would then learn of the mode only through
    // refusals.
    system_prompt::add_fragment(ctx, "plan-mode", -100, std::string(policy::kPlanModePrompt));
    co_return ok();
}

}  // namespace quorvel::harness::plan_mode_row

namespace quorvel::harness::policy {

std::shared_ptr<plexus::Plugin> plan_mode_row() {
    return make_row({"plan-mode", "read-only exploration: refuse every tool that can change something", {"tools"}, {}, {}},
                    [](plexus::Context ctx, const plexus::RowConfig& config) {
                        return plan_mode_row::mount(std::move(ctx), config);
                    });
}

}  // namespace quorvel::harness::policy
