// The registry rows: an empty agent, command, self-description or prompt registry in its seam.
#include "harness/plugins/registries.hpp"

#include <utility>

#include "harness/agent.hpp"
#include "harness/commands.hpp"
#include "harness/operations.hpp"
#include "harness/plugins/policy_rows.hpp"
#include "harness/prompts.hpp"
#include "harness/seams.hpp"
#include "plexus/service.hpp"

namespace quorvel::harness::registries {

namespace detail {

// Fills the seam in the mounting realm; it is withdrawn when the row's fiber ends, and an
// occupied seam fails the mount with the framework's "already provided" text.
template <plexus::SeamTag Seam>
plexus::Async<Result<void>> fill_registry(plexus::Context ctx, std::shared_ptr<typename Seam::Service> registry) {
    // `Seam` fixes the service type, so a registry that does not convert to that seam's service
    // fails to compile. The registry is handed over here, and no copy of the pointer is kept by
    // the row.
    auto filled = plexus::service::fill<Seam>(ctx, std::move(registry));
    // Only a failure is passed on. The value of a successful fill is dropped, because withdrawal
    // hangs on the fiber and not on a handle held here.
    if (!filled) co_return std::move(filled).error();
    co_return ok();
}

}  // namespace detail

std::shared_ptr<plexus::Plugin> agents_row() {
    // The last list names the seam the body fills, here and in the rows below. The two must be
    // changed together, or the row would declare one seam and fill another.
    return policy::make_row({"agents", "the live agent registry", {}, {"commands"}, {"agents"}},
                            [](plexus::Context ctx, const plexus::RowConfig&) {
                                // The registry is made inside the mount callback, not when the row
                                // is built, so every mount starts with an empty one and entries
                                // from an earlier mount do not carry over.
                                return detail::fill_registry<seams::Agents>(std::move(ctx),
                                                                            std::make_shared<AgentRegistry>());
                            });
}

std::shared_ptr<plexus::Plugin> commands_row() {
    return policy::make_row(
        {"commands", "the commands a person can run from a front end, each registered by the row it belongs to", {},
         {}, {"commands"}},
        [](plexus::Context ctx, const plexus::RowConfig&) {
            return detail::fill_registry<plexus::seams::Commands>(std::move(ctx), std::make_shared<CommandRegistry>());
        });
}

std::shared_ptr<plexus::Plugin> operations_row() {
    return policy::make_row(
        {"operations", "where each row describes itself, for `describe_self` to answer with", {}, {}, {"operations"}},
        [](plexus::Context ctx, const plexus::RowConfig&) {
            return detail::fill_registry<plexus::seams::Operations>(std::move(ctx),
                                                                    std::make_shared<OperationsRegistry>());
        });
}

std::shared_ptr<plexus::Plugin> system_prompt_row() {
    return policy::make_row(
        {"system-prompt", "ordered prompt fragments, contributed by whoever owns the behaviour", {}, {},
         {"system-prompt"}},
        [](plexus::Context ctx, const plexus::RowConfig&) {
            // This registry comes from a factory, so its concrete type stays out of this code; the
            // other three rows construct theirs directly.
            return detail::fill_registry<plexus::seams::SystemPrompt>(std::move(ctx), seams::new_prompt_registry());
        });
}

std::vector<std::shared_ptr<plexus::Plugin>> registry_rows() {
    // A new registry row has to be added to this list as well as defined above, or callers that
    // take the whole set will not get it.
    return {agents_row(), commands_row(), operations_row(), system_prompt_row()};
}

}  // namespace quorvel::harness::registries
