// The `llm-injected` row: looks its provider up in the host's table and fills `llm` with it.
#include "coding/host_rows/llm_injected_row.hpp"

#include <utility>

#include "capabilities/provider/llm_seam.hpp"
#include "harness/operations.hpp"
#include "harness/plugins/policy_rows.hpp"
#include "plexus/config_record.hpp"
#include "plexus/seams.hpp"

namespace quorvel::coding::host_rows {

// Points the `llm` seam at a provider that already exists in the host's table. The plugin built by
// llm_injected_row keeps a share of the table and passes it to mount, which reads the configured
// id, looks the provider up, publishes a description of its model and then fills the seam. The
// description and the seam therefore come from the same provider object. A bad configuration, an
// unknown id or a failed fill ends the mount with an error.
std::string model_description(std::string_view model) {
    return "MODEL — this conversation runs `" + std::string(model) +
           "`. The person switches it with `/model` (or `--model` at launch); it takes effect on the next turn and "
           "does NOT restart the session or lose the conversation. You cannot switch it yourself. To run delegated "
           "work on another model, a delegation tool that takes a `model` id (its description says whether it does) "
           "can name one; `describe_self(aspect=\"models\")` lists what is available.";
}

namespace llm_injected_detail {

// The table comes by value so the coroutine frame holds its own share for as long as the mount
// runs.
plexus::Async<Result<void>> mount(std::shared_ptr<ProviderTable> table, plexus::Context ctx,
                                  const plexus::RowConfig& config) {
    auto row = plexus::row_config::read_for_mount<LlmRow>(ctx, config);
    if (!row) co_return std::move(row).error();
    capabilities::provider::ProviderPtr provider = table->find(row->provider_id);
    // This check must stay ahead of the description below, which dereferences the provider.
    if (!provider) co_return Error(ErrorKind::not_found, "no provider registered as `" + row->provider_id + "`");
    harness::operations::describe_owned(ctx, "model", 5, model_description(provider->model()));
    auto filled = plexus::service::fill<plexus::seams::Llm>(ctx, std::make_shared<plexus::Provider>(provider));
    if (!filled) co_return std::move(filled).error();
    co_return ok();
}

}  // namespace llm_injected_detail

std::shared_ptr<plexus::Plugin> llm_injected_row(std::shared_ptr<ProviderTable> table) {
    return harness::policy::make_row(
        {"llm-injected", "the provider the host built, named by id so a patch can change it", {}, {}, {"llm"}},
        [table = std::move(table)](plexus::Context ctx, const plexus::RowConfig& config) {
            // The table is copied, not moved, so a second mount of the same plugin still finds it.
            return llm_injected_detail::mount(table, std::move(ctx), config);
        });
}

}  // namespace quorvel::coding::host_rows
