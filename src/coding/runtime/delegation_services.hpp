// The services the runtime shares with delegated work: the two subagent-tier holders and the
// delegation record, created at every assembly and refreshed after a reconfiguration.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/guarded.hpp"
#include "capabilities/session/usage_provider.hpp"
#include "coding/delegate_operations.hpp"
#include "coding/runtime/runtime_limits.hpp"

namespace quorvel::coding::runtime {

// What delegated sessions are built from.
struct DelegationSnapshot {
    std::shared_ptr<const config::Config> config;
    std::string provider_name;
    std::string model_name;
};

// Where delegated sessions book their usage: the session and its store; the provider and model
// are filled per request.
using UsageSink = capabilities::session::UsageBooking;

struct DelegationRecord {
    Guarded<std::shared_ptr<const DelegationSnapshot>> snapshot{"delegation snapshot poisoned"};
    Guarded<std::optional<UsageSink>> usage_sink{"delegation usage sink poisoned"};
    // Empty: no factory (telemetry or the tier configuration is missing).
    Guarded<SubagentProviderFactory> factory{"delegation factory poisoned"};
    Guarded<std::optional<std::string>> session_id{"delegation session poisoned"};
};

std::shared_ptr<const DelegationSnapshot> delegation_snapshot(const RuntimeConfig& config);

// New tier holders (inert without a tier configuration), the model resolver for the current model,
// and a new delegation record with empty usage-sink and factory slots and no session id,
// replacing any earlier ones.
void rebuild_shared_services(RuntimeConfig& config);

// When holders or a record exist: recomputes the tiers and the resolver for the current model,
// swaps the tiers into the holders in place, and replaces the record's snapshot.
void apply_shared_services(RuntimeConfig& config);

// The tiers the configuration gives the current model; both inert when none are configured.
std::pair<subagent_tiers::DelegateSource, subagent_tiers::DelegateSource> current_tiers(const RuntimeConfig& config);

// The tier configuration of a start: the settings' configuration and a build through the front
// end's provider factory; none without either.
std::shared_ptr<const subagent_tiers::TierConfig> tier_config_for(const RuntimeConfig& config,
                                                                  subagent_tiers::SharedProviderBuild build);

}  // namespace quorvel::coding::runtime
