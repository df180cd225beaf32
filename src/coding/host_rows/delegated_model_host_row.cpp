// The `llm-delegated-host` row: one delegated model per realm, withdrawn with the row.
#include "coding/host_rows/delegated_model_host_row.hpp"

#include <utility>

#include "capabilities/provider/llm_seam.hpp"
#include "harness/plugins/policy_rows.hpp"
#include "plexus/service.hpp"

namespace quorvel::coding::host_rows {

std::shared_ptr<plexus::Plugin> llm_delegated_host_row(capabilities::provider::ProviderPtr model) {
    return harness::policy::make_row(
        {"llm-delegated-host",
         "the conversation's model for delegated agents, billed to the session apart from it",
         {},
         {},
         {"llm-delegated"}},
        [model = std::move(model)](plexus::Context ctx, const plexus::RowConfig&) -> plexus::Async<Result<void>> {
            // A realm that already has a delegated model refuses with the holder's name; the
            // service leaves with this row's fiber only while it is still this row's.
            auto filled =
                plexus::service::fill<plexus::seams::LlmDelegated>(ctx, std::make_shared<plexus::Provider>(model));
            if (!filled) co_return std::move(filled).error();
            co_return ok();
        });
}

}  // namespace quorvel::coding::host_rows
