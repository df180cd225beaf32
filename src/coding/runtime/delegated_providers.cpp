// What each delegation slot receives when the runtime's provider or configuration changes.
#include "coding/runtime/delegated_providers.hpp"

#include <string>
#include <utility>

#include "capabilities/session/usage_provider.hpp"
#include "coding/delegate_operations.hpp"
#include "coding/parts/session_store_handle.hpp"
#include "coding/runtime/delegation_services.hpp"
#include "coding/subagent_tiers/subagent_tiers.hpp"
#include "coding/subagent_tiers/tier_holder.hpp"
#include "coding/telemetry/metered_provider.hpp"

namespace quorvel::coding::runtime {

namespace delegated_detail {

// Wraps one base provider in usage booking and then telemetry, and hands the results to the slots
// that the conversation and delegated work read from. Session usage needs both a session id and a
// store; without them the booking layer and the session part of the delegation services are
// skipped. Slots are filled one after another and not as a single transaction, so a reader may
// meet new and old ones side by side. Each replacement builds its value before locking and swaps
// it in, which leaves the old object to be destroyed after the lock is released.
template <typename T, typename V>
void store(Guarded<T>& slot, V next) {
    T value(std::move(next));
    auto locked = slot.try_lock();
    if (!locked) return;  // the new object is dropped, the old one stays
    std::swap(**locked, value);
}

// Sessions that own their log on disk book delegated usage; an ephemeral runtime does not.
std::optional<UsageSink> session_usage_sink(parts::RuntimeParts& parts) {
    const parts::SessionBinding& session = parts.session;
    if (!session.session_id || !session.session_store) return std::nullopt;
    // Created once and then reused, so warnings from providers built by earlier calls and by this
    // one land in the same slot.
    if (!parts.usage_warnings) parts.usage_warnings = std::make_shared<capabilities::session::UsageWarningSlot>();
    UsageSink sink;
    sink.session_id = *session.session_id;
    sink.session_dir = session.session_store->dir;
    sink.warnings = parts.usage_warnings;
    return sink;
}

}  // namespace delegated_detail

// A conversation call passes through telemetry, then usage booking, then `provider`; either layer
// may be absent. With neither, the conversation, review and subagent slots all receive `provider`
// itself.
capabilities::provider::ProviderPtr delegated_providers(parts::RuntimeParts& parts, const RuntimeConfig& config,
                                                        capabilities::provider::ProviderPtr provider) {
    namespace dd = delegated_detail;
    const std::string provider_name = config.settings.provider_type;
    const std::string model_name = config.settings.model ? config.settings.model->model : std::string();
    const std::optional<UsageSink> sink = dd::session_usage_sink(parts);
    // Taken from the sink, not from the binding, so an id without a store counts as no session for
    // telemetry and the factory as well.
    const std::optional<std::string> session_id = sink ? std::optional(sink->session_id) : std::nullopt;

    // 1. Session usage.
    capabilities::provider::ProviderPtr usage = provider;
    if (sink) {
        // Provider and model go into a copy; `sink` stays without them because it is later stored
        // in the delegation record, where they are filled per request.
        UsageSink booking = *sink;
        booking.provider_id = provider_name;
        booking.model_id = model_name;
        usage = std::make_shared<capabilities::session::UsageProvider>(std::move(booking), provider);
    }

    // 2. Telemetry, and the delegated slots.
    capabilities::provider::ProviderPtr conversation = usage;
    capabilities::provider::ProviderPtr review = usage;
    capabilities::provider::ProviderPtr subagent = usage;
    if (config.telemetry) {
        const std::string base_url =
            config.settings.model ? config.settings.model->base_url.value_or(std::string()) : std::string();
        // Wraps `usage` and not `provider`, so metered calls are still booked to the session.
        auto metered = std::make_shared<telemetry::MeteredProvider>(
            usage, config.telemetry, telemetry_provider_kind(provider_name), base_url, model_name, session_id);
        // Both purpose variants must be taken before `metered` is moved into `conversation` below.
        review = metered->with_purpose("code_review");
        subagent = metered->with_purpose("subagent");
        conversation = std::move(metered);
    }
    if (parts.review_slot) dd::store(*parts.review_slot, review);
    if (parts.subagent_slot) dd::store(*parts.subagent_slot, subagent);

    // 3. The session's id and usage sink for tiers and delegated sessions; the current model's tiers.
    if (sink) {
        // Without a session this whole block is skipped, the tier replacement included, so the
        // holders and the record's id and sink keep what they had.
        if (config.fast_tier) config.fast_tier->set_session_id(*session_id);
        if (config.capable_tier) config.capable_tier->set_session_id(*session_id);
        if (config.delegation) {
            dd::store(config.delegation->session_id, session_id);
            dd::store(config.delegation->usage_sink, sink);
        }
        const auto& tiers = config.tier_config;
        // When the configuration gives no tiers for this model, the holders are left as they are
        // and not emptied.
        if (tiers && tiers->config && config.settings.model &&
            subagent_tiers::tier_models(*tiers->config, model_name)) {
            auto [fast, capable] = subagent_tiers::tier_providers(*tiers->config, model_name, tiers->build);
            // Only the provider inside the holder changes; the holder object stays, so whoever
            // shares it gets the new tier.
            if (config.fast_tier) config.fast_tier->replace_tier_provider(std::move(fast));
            if (config.capable_tier) config.capable_tier->replace_tier_provider(std::move(capable));
        }
    }

    // 4. The delegation factory, only with both a telemetry recorder and a tier configuration.
    if (config.delegation) {
        // An empty factory is stored too. When telemetry or the tier configuration is gone, this
        // removes the factory made for the earlier configuration.
        SubagentProviderFactory factory;
        if (config.telemetry && config.tier_config)
            factory = subagent_provider_factory(SubagentFactoryInputs{config.tier_config->config,
                                                                      config.tier_config->build, config.telemetry,
                                                                      session_id});
        dd::store(config.delegation->factory, std::move(factory));
    }

    // 5. The conversation's slot.
    if (parts.conversation_provider) dd::store(*parts.conversation_provider, conversation);
    return conversation;
}

}  // namespace quorvel::coding::runtime
