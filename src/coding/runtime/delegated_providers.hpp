// Filling the runtime's delegation slots from its provider: session usage first, then telemetry
// for the conversation and each delegated slot, the tiers, the delegation factory, and last the
// conversation's own slot.
#pragma once

#include <memory>

#include "capabilities/provider/provider.hpp"
#include "coding/parts/runtime_parts.hpp"
#include "coding/runtime/runtime_limits.hpp"

namespace quorvel::coding::runtime {

// Returns the provider stored into the conversation slot. Each slot is replaced under its own
// lock, one at a time; a poisoned slot keeps its old object.
capabilities::provider::ProviderPtr delegated_providers(parts::RuntimeParts& parts, const RuntimeConfig& config,
                                                        capabilities::provider::ProviderPtr provider);

}  // namespace quorvel::coding::runtime
