// Building a delegated model's provider through the subagent model state.
#include "coding/subagent_tiers/subagent_model_state.hpp"

namespace quorvel::coding::subagent_tiers {

// Gets a provider from the configured resolver, passes it through the optional wrapper and
// telemetry factory, and sets the model name last. Each slot's value is copied out under its lock,
// so no lock is held while a provider is built or wrapped. A resolver or telemetry slot that
// cannot be locked ends the build with an error, while the wrapper and model name are then
// skipped.
Result<capabilities::provider::ProviderPtr> build_subagent_provider(SubagentModelState& state, std::string_view id) {
    std::shared_ptr<const DelegateProvider> resolver;
    {
        auto slot = state.resolver.try_lock();
        if (!slot) return Error(std::string(kResolverUnavailable));
        resolver = **slot;
    }
    if (!resolver) return Error(ErrorKind::not_found, "no subagent model resolver is configured");
    auto built = resolver->provide(id);
    if (!built) return std::move(built).error();
    capabilities::provider::ProviderPtr provider = std::move(*built);
    // The resolver answers nothing for the conversation's own model, which only the `llm` seam serves.
    if (!provider) return Error(ErrorKind::not_found, "no provider for model `" + std::string(id) + "`");

    std::optional<ProviderWrapper> wrapper;
    if (auto slot = state.wrapper.try_lock()) wrapper = **slot;
    // Both tests are needed, as the optional may hold an empty function, and calling that would
    // throw.
    if (wrapper && *wrapper) provider = (*wrapper)(id, std::move(provider));

    std::optional<ProviderWrapper> telemetry;
    {
        auto slot = state.telemetry.try_lock();
        if (!slot) return Error(std::string(kTelemetryUnavailable));
        telemetry = **slot;
    }
    if (telemetry && *telemetry) provider = (*telemetry)(id, std::move(provider));

    std::optional<std::string> name;
    if (auto slot = state.model_name.try_lock()) name = **slot;
    if (name && provider)
        if (auto* switchable = dynamic_cast<ModelSwitchable*>(provider.get())) switchable->set_model(*name);
    // Checked again because the wrapper or the telemetry factory may have returned null.
    if (!provider) return Error(ErrorKind::not_found, "no provider for model `" + std::string(id) + "`");
    return provider;
}

}  // namespace quorvel::coding::subagent_tiers
