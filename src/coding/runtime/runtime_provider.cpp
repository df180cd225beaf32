// From the runtime configuration to the provider factory's request.
#include "coding/runtime/runtime_provider.hpp"

#include "coding/runtime/runtime_limits.hpp"
#include "i18n/lookup.hpp"
#include "i18n/msg.hpp"

namespace quorvel::coding::runtime {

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

}  // namespace quorvel::coding::runtime
