// Creating the turn's telemetry objects for the host's registries.
#include "coding/on_harness/turn_telemetry_binding.hpp"

#include <memory>

#include "base/uuid.hpp"
#include "coding/delegate_operations.hpp"
#include "coding/telemetry/turn_telemetry.hpp"

namespace quorvel::coding::on_harness {

// Builds one TurnTelemetry over the config's sink and puts a hook and a middleware that share it
// into the host's registries. Nothing happens when the sink or either registry is null, so the two
// entries are added together or not at all.
void bind_turn_telemetry(HostRowBindings& host, const CodingAgentConfig& config,
                         const std::optional<std::string>& session_id) {
    if (!config.telemetry || !host.hooks || !host.middlewares) return;
    telemetry::TelemetryScope scope;
    scope.model = config.model;
    scope.provider = telemetry_provider_kind(config.provider_kind);
    // Dereferences scope.provider, so the kind has to be set on the line before.
    scope.provider_host = telemetry::provider_host(*scope.provider, config.patches.base_url);
    // Without a session id the scope's session keeps its default.
    if (session_id) scope.session = parse_uuid(*session_id);
    auto stream = std::make_shared<telemetry::TelemetryStream>(config.telemetry, std::move(scope),
                                                               config.telemetry_secrets);
    auto turn = std::make_shared<telemetry::TurnTelemetry>(std::move(stream));
    host.hooks->insert(std::string(telemetry::kTelemetryHookName), telemetry::telemetry_hook(turn));
    host.middlewares->insert(std::string(telemetry::kToolTelemetryName), telemetry::tool_telemetry_middleware(turn));
}

}  // namespace quorvel::coding::on_harness
