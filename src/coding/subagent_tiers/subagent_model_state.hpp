// The runtime's subagent model state: how a provider is built for a model id that is not the
// conversation's own, in four slots that each have their own lock.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/guarded.hpp"
#include "capabilities/provider/provider.hpp"
#include "coding/subagent_tiers/delegate_provider.hpp"

namespace quorvel::coding::subagent_tiers {

// A provider that can switch the model it asks for after it was built.
class ModelSwitchable {
public:
    virtual ~ModelSwitchable() = default;
    virtual void set_model(std::string_view model) = 0;
};

// Takes the id and the provider built for it and answers the provider to use instead.
using ProviderWrapper =
    std::function<capabilities::provider::ProviderPtr(std::string_view id, capabilities::provider::ProviderPtr)>;

struct SubagentModelState {
    // Builds a provider for a model id; null: no resolver was configured.
    Guarded<std::shared_ptr<const DelegateProvider>> resolver{"subagent model resolver poisoned"};
    Guarded<std::optional<ProviderWrapper>> wrapper{"subagent provider wrapper poisoned"};
    // Makes the provider that records the usage of delegated work.
    Guarded<std::optional<ProviderWrapper>> telemetry{"subagent telemetry provider factory poisoned"};
    // Applied to every provider built here.
    Guarded<std::optional<std::string>> model_name{"subagent model name poisoned"};
};

inline constexpr std::string_view kResolverUnavailable = "subagent model resolver is unavailable";
inline constexpr std::string_view kTelemetryUnavailable = "subagent telemetry provider factory is unavailable";

// A provider for `id` through the four slots in order: the resolver (its error unchanged), the
// wrapper (a poisoned slot is passed over), the telemetry factory, then the model name.
Result<capabilities::provider::ProviderPtr> build_subagent_provider(SubagentModelState& state, std::string_view id);

}  // namespace quorvel::coding::subagent_tiers
