// Creating and refreshing the services shared with delegated work.
#include "coding/runtime/delegation_services.hpp"

#include <utility>

#include "coding/subagent_tiers/subagent_tiers.hpp"
#include "coding/subagent_tiers/tier_holder.hpp"
#include "config/config.hpp"

namespace quorvel::coding::runtime {

// Derives the services for delegated work from the current configuration, either as new objects or
// by refreshing the existing ones. A rebuild replaces the holders and the record, while an apply
// keeps them and changes their contents, so that those who share them see the update. Both take
// the resolver and tiers from the same helpers, which fall back to a null resolver and inert tiers
// when their inputs are missing. The snapshot is immutable once shared: a change of model produces
// a new one instead of editing the old.
std::shared_ptr<const DelegationSnapshot> delegation_snapshot(const RuntimeConfig& config) {
    auto snapshot = std::make_shared<DelegationSnapshot>();
    snapshot->config = config.settings.config;
    snapshot->provider_name = config.settings.provider_type;
    snapshot->model_name = config.settings.model ? config.settings.model->model : std::string();
    return snapshot;
}

std::pair<subagent_tiers::DelegateSource, subagent_tiers::DelegateSource> current_tiers(const RuntimeConfig& config) {
    const auto& tiers = config.tier_config;
    // The tiers are chosen by model name, so a missing model gives inert sources just as a missing
    // configuration or build does.
    if (!tiers || !tiers->config || !tiers->build || !config.settings.model)
        return {subagent_tiers::none_source(), subagent_tiers::none_source()};
    return subagent_tiers::tier_providers(*tiers->config, config.settings.model->model, tiers->build);
}

namespace delegation_services_detail {

// Unlike the tiers, the resolver does not need a current model; it is then made with an empty
// model name.
std::shared_ptr<const subagent_tiers::DelegateProvider> current_resolver(const RuntimeConfig& config) {
    const auto& tiers = config.tier_config;
    if (!tiers || !tiers->config || !tiers->build) return nullptr;
    return subagent_tiers::model_resolver(tiers->config,
                                          config.settings.model ? config.settings.model->model : std::string(),
                                          tiers->build);
}

}  // namespace delegation_services_detail

// Holders and records handed out before this call are detached: later refreshes reach only the new
// objects. `delegated_providers` fills the new record's other slots, so it has to run after this.
void rebuild_shared_services(RuntimeConfig& config) {
    config.model_resolver = delegation_services_detail::current_resolver(config);
    auto [fast, capable] = current_tiers(config);
    config.fast_tier = std::make_shared<subagent_tiers::TierHolder>(std::move(fast));
    config.capable_tier = std::make_shared<subagent_tiers::TierHolder>(std::move(capable));
    // The record gets its snapshot before it is placed in the configuration, so it is not
    // reachable from there without one.
    auto record = std::make_shared<DelegationRecord>();
    *record->snapshot.lock() = delegation_snapshot(config);
    config.delegation = std::move(record);
}

void apply_shared_services(RuntimeConfig& config) {
    // Before the first rebuild there is nothing to refresh, and the resolver is left alone too.
    if (!config.fast_tier && !config.capable_tier && !config.delegation) return;
    config.model_resolver = delegation_services_detail::current_resolver(config);
    auto [fast, capable] = current_tiers(config);
    if (config.fast_tier) config.fast_tier->replace_tier_provider(std::move(fast));
    if (config.capable_tier) config.capable_tier->replace_tier_provider(std::move(capable));
    if (config.delegation) {
        std::shared_ptr<const DelegationSnapshot> next = delegation_snapshot(config);
        // After the swap `next` holds the old snapshot and outlives the lock, so it is let go
        // outside it. A reader that already copied the pointer keeps a consistent old snapshot. If
        // the lock cannot be had, the old snapshot stays in place.
        if (auto locked = config.delegation->snapshot.try_lock()) std::swap(**locked, next);
    }
}

std::shared_ptr<const subagent_tiers::TierConfig> tier_config_for(const RuntimeConfig& config,
                                                                  subagent_tiers::SharedProviderBuild build) {
    // Both parts are required up front, so a tier configuration made here has neither pointer nor
    // build empty; null stands for having no tiers.
    if (!config.settings.config || !build) return nullptr;
    return std::make_shared<const subagent_tiers::TierConfig>(
        subagent_tiers::TierConfig{config.settings.config, std::move(build)});
}

}  // namespace quorvel::coding::runtime
