// The model hosting row: offers from the configuration, providers from the `llm` seam or the
// subagent model state.
#include "coding/host_rows/models_host_row.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "capabilities/provider/llm_seam.hpp"
#include "config/config.hpp"
#include "config/model_resolution.hpp"
#include "harness/plugins/policy_rows.hpp"
#include "harness/seams.hpp"
#include "harness/weak_context.hpp"
#include "plexus/seams.hpp"
#include "plexus/service.hpp"

namespace quorvel::coding::host_rows {

std::vector<harness::ModelEntry> model_offers(const config::Config& config) {
    const config::ModelProfileMap catalog = config::model_catalog(config);
    std::vector<std::pair<std::string, const config::ModelProfileConfig*>> sorted;
    sorted.reserve(catalog.size());
    for (const auto& [id, profile] : catalog) sorted.emplace_back(id, &profile);
    std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

    std::vector<harness::ModelEntry> offers;
    offers.reserve(sorted.size());
    for (const auto& [id, profile] : sorted) {
        harness::ModelEntry entry;
        entry.id = id;
        entry.display_name = profile->display_name.value_or(profile->model);
        entry.account = profile->account;
        entry.rank = profile->capable_model;
        entry.context_window = static_cast<std::uint32_t>(
            std::min<std::uint64_t>(profile->context_window, std::numeric_limits<std::uint32_t>::max()));
        entry.vision = profile->supports_vision.value_or(config::model_name_suggests_vision(profile->model));
        entry.effort_levels = config::effort_levels(profile->reasoning_effort_levels);
        entry.note = profile->note;
        offers.push_back(std::move(entry));
    }
    return offers;
}

harness::OpenedModel provider_for(const ModelsHostBinding& binding, const plexus::Context& ctx, std::string_view id) {
    // The `llm` seam is read now: after `/model` the conversation runs another model than the one
    // the tree was assembled with, and the old id must then be built like any other.
    auto llm = plexus::service::lookup<plexus::seams::Llm>(ctx);
    const capabilities::provider::ProviderPtr current = llm ? llm->backend() : nullptr;
    const std::string_view current_id = current ? current->model() : std::string_view(binding.current_model);
    if (id == current_id) {
        if (!current) return std::string(kNoLlmProvider);
        return current;
    }
    static const auto kEmptyState = std::make_shared<subagent_tiers::SubagentModelState>();
    auto built = subagent_tiers::build_subagent_provider(binding.state ? *binding.state : *kEmptyState, id);
    if (!built) return built.error().to_string();
    return std::move(*built);
}

namespace models_host_detail {

// Takes everything by value: the catalogue that handed it out may be withdrawn while it runs.
async::Task<harness::OpenedModel> open_model(std::shared_ptr<const ModelsHostBinding> binding,
                                             harness::WeakContext weak, std::string id) {
    std::optional<plexus::Context> alive = weak.lock();
    if (!alive) co_return std::string(kNoLlmProvider);
    co_return provider_for(*binding, *alive, id);
}

plexus::Async<Result<void>> mount(plexus::Context ctx, std::shared_ptr<const ModelsHostBinding> binding) {
    auto catalog = std::make_shared<harness::ModelCatalog>();
    if (binding->config) catalog->entries = model_offers(*binding->config);
    catalog->current_model = binding->current_model;
    // The catalogue sits in the framework's own table, so it must not keep the framework alive.
    catalog->open = [binding, weak = harness::WeakContext(ctx)](std::string id) {
        return open_model(binding, weak, std::move(id));
    };
    auto filled = plexus::service::fill<harness::seams::Models>(ctx, std::move(catalog));
    if (!filled) co_return std::move(filled).error();
    co_return ok();
}

}  // namespace models_host_detail

std::shared_ptr<plexus::Plugin> models_host_row(std::shared_ptr<const ModelsHostBinding> binding) {
    if (!binding) binding = std::make_shared<const ModelsHostBinding>();
    return harness::policy::make_row({"models-host", "the models this host can build a provider for", {}, {}, {"models"}},
                                     [binding = std::move(binding)](plexus::Context ctx, const plexus::RowConfig&) {
                                         return models_host_detail::mount(std::move(ctx), binding);
                                     });
}

}  // namespace quorvel::coding::host_rows
