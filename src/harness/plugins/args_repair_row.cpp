// The `tool-args-repair` row: model-produced arguments are repaired before anything inspects them.
#include <utility>

#include "capabilities/tools/repair.hpp"
#include "harness/plugins/policy_rows.hpp"
#include "harness/tool_call_chain.hpp"

namespace quorvel::harness::args_repair_row {

// Passes a tool call's arguments through repair_tool_arguments and sends the call down the chain
// with the outcome. The row subscribes one such handler, which keeps no state between calls.
class ArgsRepair final : public plexus::ChainHandler<ToolCallChain> {
public:
    plexus::Async<kernel::ToolResult> call(ToolCallChain payload, plexus::Next<ToolCallChain> next) override {
        std::string repaired = capabilities::tools::repair::repair_tool_arguments(payload.call.name, payload.call.arguments);
        // Only the arguments are replaced; the call's id and name go on as they came.
        if (repaired != payload.call.arguments) payload.call.arguments = std::move(repaired);
        co_return co_await plexus::event::run_next(std::move(next), std::move(payload));
    }
};

}  // namespace quorvel::harness::args_repair_row

namespace quorvel::harness::policy {

std::shared_ptr<plexus::Plugin> tool_args_repair_row() {
    return make_row({"tool-args-repair", "normalize model-produced tool arguments before anything inspects them", {}, {}, {}},
                    [](plexus::Context ctx, const plexus::RowConfig&) -> plexus::Async<Result<void>> {
                        // The approval gate subscribes at normal priority, and its approver judges
                        // risk and grants from the arguments. Repairing them later would mean
                        // approving one text and running another.
                        event::subscribe_tool_call(ctx, std::make_shared<args_repair_row::ArgsRepair>(),
                                                   plexus::Priority::high);
                        co_return ok();
                    });
}

}  // namespace quorvel::harness::policy
