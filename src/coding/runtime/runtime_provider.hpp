// The runtime's model provider, built by the front end's factory from the runtime configuration.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "capabilities/coding/provider_factory.hpp"
#include "coding/runtime/runtime_limits.hpp"
#include "coding/subagent_tiers/delegate_provider.hpp"

namespace quorvel::coding::runtime {

// The configuration's model with its stream time-outs; a configuration failure when no model
// resolved (the front end should then start without a provider rather than ask for one).
std::variant<capabilities::coding::BuiltProvider, capabilities::coding::ProviderFailure> build_runtime_provider(
    const capabilities::coding::ProviderFactory& factory, const RuntimeConfig& config,
    const std::optional<std::string>& model_override = std::nullopt);

// Builds providers for delegated work through `factory` with the configuration's time-outs: the
// configuration with its model replaced by the resolved one.
subagent_tiers::SharedProviderBuild delegate_provider_build(
    std::function<std::variant<capabilities::coding::BuiltProvider, capabilities::coding::ProviderFailure>(
        const RuntimeConfig&)>
        factory,
    RuntimeConfig config);

}  // namespace quorvel::coding::runtime
