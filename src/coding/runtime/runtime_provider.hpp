// The runtime's model provider, built by the front end's factory from the runtime configuration.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "capabilities/coding/provider_factory.hpp"
#include "coding/runtime/runtime_limits.hpp"

namespace quorvel::coding::runtime {

// The configuration's model with its stream time-outs; a configuration failure when no model
// resolved (the front end should then start without a provider rather than ask for one).
std::variant<capabilities::coding::BuiltProvider, capabilities::coding::ProviderFailure> build_runtime_provider(
    const capabilities::coding::ProviderFactory& factory, const RuntimeConfig& config,
    const std::optional<std::string>& model_override = std::nullopt);

}  // namespace quorvel::coding::runtime
