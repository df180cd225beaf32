// Which models the delegating tools use for the fast and the capable tier: the catalogue entries
// ranked by `capable_model`, lowest rank fast, highest capable.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "coding/subagent_tiers/delegate_provider.hpp"

namespace quorvel::coding::subagent_tiers {

// What tiers are chosen from: the configuration with its ranked catalogue, and the runtime's
// provider factory.
struct TierConfig {
    std::shared_ptr<const config::Config> config;
    SharedProviderBuild build;
};

// (fast tier name, capable tier name); none unless the active model itself is ranked and at least
// two entries are. Equal ranks order by catalogue name, byte by byte.
std::optional<std::pair<std::string, std::string>> tier_models(const config::Config& config,
                                                              std::string_view active_model);

// A none source when the name does not resolve or resolves to the active model.
DelegateSource tier_provider(const config::Config& config, std::string_view name, std::string_view active_model,
                             const SharedProviderBuild& build);

// (fast, capable); both none sources when tiers are off for the active model.
std::pair<DelegateSource, DelegateSource> tier_providers(const config::Config& config, std::string_view active_model,
                                                         const SharedProviderBuild& build);

std::shared_ptr<const ModelResolver> model_resolver(std::shared_ptr<const config::Config> config,
                                                    std::string active_model, SharedProviderBuild build);

}  // namespace quorvel::coding::subagent_tiers
