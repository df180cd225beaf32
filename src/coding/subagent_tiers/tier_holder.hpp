// One subagent tier as the runtime shares it: the tier's source, the session its usage is reported
// under, and the provider built from the source on first use.
#pragma once

#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include "coding/subagent_tiers/delegate_provider.hpp"

namespace quorvel::coding::subagent_tiers {

class TierHolder {
public:
    explicit TierHolder(DelegateSource source);

    // Releases the held source, stores the new one and clears the built provider.
    void replace_tier_provider(DelegateSource source);
    // Also told to the built provider, when there is one.
    void set_session_id(std::string id);

    DelegateSource source() const;
    std::optional<std::string> session_id() const;
    // The built provider, building it on first use; null for a none source.
    Result<capabilities::provider::ProviderPtr> provider();

private:
    mutable std::shared_mutex mutex_;
    DelegateSource source_;
    std::optional<std::string> session_id_;
    capabilities::provider::ProviderPtr built_;
};

}  // namespace quorvel::coding::subagent_tiers
