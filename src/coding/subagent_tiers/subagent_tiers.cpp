// Tier selection by rank and the sources built from it.
#include "coding/subagent_tiers/subagent_tiers.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "config/config.hpp"

namespace quorvel::coding::subagent_tiers {

namespace {

// Chooses the lowest and highest ranked models of the catalog and turns each into a source of
// providers for delegated work. tier_providers takes the two names from tier_models and gives each
// to tier_provider, which yields a TierSource or, where no separate model is to be used, the none
// source. ModelResolver instead resolves a selector each time it is asked. The shared build
// function runs only when a source is asked for a provider.
class NoneSource final : public DelegateProvider {
public:
    Result<capabilities::provider::ProviderPtr> provide(std::string_view) const override {
        return capabilities::provider::ProviderPtr();
    }
    bool is_none() const override { return true; }
};

}  // namespace

DelegateSource none_source() {
    // A local static is initialised once, even with concurrent callers, so they all share one
    // NoneSource.
    static const DelegateSource kNone = std::make_shared<const NoneSource>();
    return kNone;
}

TierSource::TierSource(config::ResolvedModel model, SharedProviderBuild build)
    : model_(std::move(model)), build_(std::move(build)) {}

// The build pointer is dereferenced without a check, so a source must be given a non-null one.
Result<capabilities::provider::ProviderPtr> TierSource::provide(std::string_view) const { return (*build_)(model_); }

ModelResolver::ModelResolver(std::shared_ptr<const config::Config> config, std::string active_model,
                             SharedProviderBuild build)
    : config_(std::move(config)), active_model_(std::move(active_model)), build_(std::move(build)) {}

Result<capabilities::provider::ProviderPtr> ModelResolver::resolve_delegate(std::string_view selector) const {
    Result<config::ResolvedModel> resolved = config::resolve_model(*config_, selector);
    if (!resolved) return resolved.error();
    // The resolved model is compared, not the selector, so a selector spelled differently from the
    // active model still gives null when it resolves to it.
    if (resolved->model == active_model_) return capabilities::provider::ProviderPtr();
    return (*build_)(*resolved);
}

std::optional<std::pair<std::string, std::string>> tier_models(const config::Config& config,
                                                              std::string_view active_model) {
    const config::ModelProfileMap catalog = config::model_catalog(config);
    // Without a rank on the active model there are no tiers at all. The match is on the profile's
    // model, while the names collected below are catalog keys.
    const bool active_ranked = std::any_of(catalog.begin(), catalog.end(), [&](const auto& entry) {
        return entry.second.model == active_model && entry.second.capable_model.has_value();
    });
    if (!active_ranked) return std::nullopt;
    std::vector<std::pair<std::int64_t, std::string>> ranked;
    for (const auto& [name, profile] : catalog)
        if (profile.capable_model) ranked.emplace_back(*profile.capable_model, name);
    // With a single ranked entry, front and back would be the same model.
    if (ranked.size() < 2) return std::nullopt;
    // Pairs sort by rank and then by name, so equal ranks are settled by name. Ranks a=2, b=1, c=3
    // give (b, c), and a=1, b=1 give (a, b).
    std::sort(ranked.begin(), ranked.end());
    return std::make_pair(ranked.front().second, ranked.back().second);
}

DelegateSource tier_provider(const config::Config& config, std::string_view name, std::string_view active_model,
                             const SharedProviderBuild& build) {
    Result<config::ResolvedModel> resolved = config::resolve_model(config, name);
    // A name that does not resolve gives the none source and its error is dropped. When the active
    // model is itself the lowest or highest tier, that half of the pair is the none source too.
    if (!resolved || resolved->model == active_model) return none_source();
    return std::make_shared<const TierSource>(std::move(*resolved), build);
}

std::pair<DelegateSource, DelegateSource> tier_providers(const config::Config& config, std::string_view active_model,
                                                         const SharedProviderBuild& build) {
    auto names = tier_models(config, active_model);
    if (!names) return {none_source(), none_source()};
    return {tier_provider(config, names->first, active_model, build),
            tier_provider(config, names->second, active_model, build)};
}

std::shared_ptr<const ModelResolver> model_resolver(std::shared_ptr<const config::Config> config,
                                                    std::string active_model, SharedProviderBuild build) {
    return std::make_shared<const ModelResolver>(std::move(config), std::move(active_model), std::move(build));
}

}  // namespace quorvel::coding::subagent_tiers
