// From the runtime configuration to the provider factory's request.
#include "coding/runtime/runtime_provider.hpp"

#include <algorithm>
#include <chrono>
#include <limits>

#include "i18n/lookup.hpp"
#include "i18n/msg.hpp"

namespace quorvel::coding::runtime {
namespace runtime_provider_detail {

// Seconds past what milliseconds can count become the largest count rather than wrapping.
std::chrono::milliseconds saturated_millis(std::chrono::seconds secs) {
    using Rep = std::chrono::milliseconds::rep;
    constexpr Rep kMaxSecs = std::numeric_limits<Rep>::max() / 1000;
    return std::chrono::milliseconds(std::clamp<Rep>(secs.count(), 0, kMaxSecs) * 1000);
}

}  // namespace runtime_provider_detail

std::variant<capabilities::coding::BuiltProvider, capabilities::coding::ProviderFailure> build_runtime_provider(
    const capabilities::coding::ProviderFactory& factory, const RuntimeConfig& config,
    const std::optional<std::string>& model_override) {
    using runtime_provider_detail::saturated_millis;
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
