// From the runtime configuration to the provider factory's request.
#include "coding/runtime/runtime_provider.hpp"

#include "coding/runtime/runtime_limits.hpp"
#include "i18n/lookup.hpp"
#include "i18n/msg.hpp"

namespace quorvel::coding::runtime {

// Turns a runtime configuration into a provider, for the main model or for delegated work. The
// first function needs a resolved model and passes its stream limits, converted to milliseconds,
// to the factory. The second wraps a function from configuration to provider in a shared callable
// that holds a base configuration and takes just a model per call.
std::variant<capabilities::coding::BuiltProvider, capabilities::coding::ProviderFailure> build_runtime_provider(
    const capabilities::coding::ProviderFactory& factory, const RuntimeConfig& config,
    const std::optional<std::string>& model_override) {
    if (!config.settings.model) {
        return capabilities::coding::ProviderFailure{
            capabilities::coding::ProviderFailureKind::configuration,
            i18n::tr(i18n::Msg(i18n::MsgId::NoModelIsConfigured1070)).into_string()};
    }
    const capabilities::provider::watchdog::Limits limits{saturated_millis(config.first_token_timeout),
                                                          saturated_millis(config.stream_idle_timeout)};
    return factory.build(*config.settings.model, model_override, limits);
}

subagent_tiers::SharedProviderBuild delegate_provider_build(
    std::function<std::variant<capabilities::coding::BuiltProvider, capabilities::coding::ProviderFailure>(
        const RuntimeConfig&)>
        factory,
    RuntimeConfig config) {
    // An empty factory gives a null build, so a caller has to test the result before calling it.
    if (!factory) return nullptr;
    // The copy carries no shared services: they would hold this build in turn.
    config.telemetry.reset();
    config.tier_config.reset();
    config.fast_tier.reset();
    config.capable_tier.reset();
    config.delegation.reset();
    return std::make_shared<const subagent_tiers::ProviderBuild>(
        [factory = std::move(factory), base = std::move(config)](
            const config::ResolvedModel& model) -> Result<capabilities::provider::ProviderPtr> {
            // Each call changes its own copy, so a model chosen for one delegate does not carry
            // over to the next and the time-outs stay those of the base.
            RuntimeConfig wanted = base;
            wanted.settings.model = model;
            auto built = factory(wanted);
            if (auto* ok_provider = std::get_if<capabilities::coding::BuiltProvider>(&built))
                return std::move(ok_provider->provider);
            // Only the failure's display text goes on; its kind is dropped here.
            return Error(std::get<capabilities::coding::ProviderFailure>(built).display());
        });
}

}  // namespace quorvel::coding::runtime
