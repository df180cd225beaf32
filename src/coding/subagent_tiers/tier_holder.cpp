// A tier's source with its lazily built provider.
#include "coding/subagent_tiers/tier_holder.hpp"

#include <mutex>
#include <utility>

namespace quorvel::coding::subagent_tiers {

// A null source is swapped for `none_source()`, so `provider()` can call `source_->provide`
// without a null check.
TierHolder::TierHolder(DelegateSource source) : source_(source ? std::move(source) : none_source()) {}

void TierHolder::replace_tier_provider(DelegateSource source) {
    DelegateSource old_source;
    capabilities::provider::ProviderPtr old_built;
    {
        std::unique_lock lock(mutex_);
        // Both members change under one lock, so no caller can pair the new source with a provider
        // built from the old one. `session_id_` stays and is given to the next provider built.
        old_source = std::exchange(source_, source ? std::move(source) : none_source());
        old_built = std::exchange(built_, nullptr);
    }
    // The old objects go outside the lock: their last owner may run a long destructor.
}

void TierHolder::set_session_id(std::string id) {
    std::unique_lock lock(mutex_);
    // The built provider is told first, because the next line moves `id` away.
    if (built_) built_->set_session_id(id);
    session_id_ = std::move(id);
}

DelegateSource TierHolder::source() const {
    std::shared_lock lock(mutex_);
    return source_;
}

std::optional<std::string> TierHolder::session_id() const {
    std::shared_lock lock(mutex_);
    return session_id_;
}

Result<capabilities::provider::ProviderPtr> TierHolder::provider() {
    // Exclusive even when only reading, since this call may fill `built_`; concurrent first
    // callers wait here instead of building twice.
    std::unique_lock lock(mutex_);
    if (built_) return built_;
    Result<capabilities::provider::ProviderPtr> made = source_->provide({});
    // A failure leaves `built_` null, so the next call tries the source again.
    if (!made) return made.error();
    built_ = std::move(*made);
    if (built_ && session_id_) built_->set_session_id(*session_id_);
    return built_;
}

}  // namespace quorvel::coding::subagent_tiers
