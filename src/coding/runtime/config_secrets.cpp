// Clearing and carrying over the configuration's API keys.
#include "coding/runtime/config_secrets.hpp"

#include <memory>

namespace quorvel::coding::runtime {

namespace config_secrets_detail {

// Strips API keys from a configuration on its way out and fills missing ones in a configuration
// coming in. An absent key and an empty one both count as missing, and a key the incoming side
// does carry is kept. The file configuration is held through a shared pointer, so both directions
// clone it, change the clone and replace the pointer, leaving other holders' view as it was.
bool key_missing(const std::optional<config::Secret>& key) { return !key || key->empty(); }

// A new key field in the file configuration has to be reset here as well, or it would leave with
// the copy.
void clear_file_secrets(config::Config& file) {
    for (auto& [name, provider] : file.providers) provider.api_key.reset();
    for (auto& [name, account] : file.provider_accounts) account.api_key.reset();
    file.web_search.api_key.reset();
}

// The entry of `running` named alike, when it is the same account at the same address.
template <typename Map, typename Same>
void carry_entry_keys(const Map& running, Map& next, Same same) {
    // Only entries of `next` are visited, so a provider or account removed from it does not come
    // back with its old key.
    for (auto& [name, entry] : next) {
        if (!key_missing(entry.api_key)) continue;
        auto found = running.find(name);
        if (found != running.end() && same(found->second, entry)) entry.api_key = found->second.api_key;
    }
}

std::shared_ptr<const config::Config> with_running_file_keys(const config::Config& running,
                                                             const config::Config& next) {
    auto file = std::make_shared<config::Config>(next);
    // The name alone is not enough: if "main" keeps its name and type but moves to another base
    // URL, its key stays missing. Accounts must agree on the enterprise URL as well.
    carry_entry_keys(running.providers, file->providers, [](const auto& a, const auto& b) {
        return a.type == b.type && a.base_url == b.base_url;
    });
    carry_entry_keys(running.provider_accounts, file->provider_accounts, [](const auto& a, const auto& b) {
        return a.provider == b.provider && a.base_url == b.base_url && a.enterprise_url == b.enterprise_url;
    });
    if (key_missing(file->web_search.api_key) && file->web_search.provider == running.web_search.provider)
        file->web_search.api_key = running.web_search.api_key;
    return file;
}

}  // namespace config_secrets_detail

RuntimeConfig without_secrets(const RuntimeConfig& config) {
    RuntimeConfig copy = config;
    if (copy.settings.model) copy.settings.model->api_key.reset();
    copy.settings.web_search.api_key.reset();
    if (copy.settings.config) {
        // Copying the runtime configuration copied only the pointer to the file, so clearing keys
        // without this clone would reach the configuration the caller still uses.
        auto file = std::make_shared<config::Config>(*copy.settings.config);
        config_secrets_detail::clear_file_secrets(*file);
        copy.settings.config = std::move(file);
    }
    copy.telemetry.reset();
    copy.tier_config.reset();
    copy.fast_tier.reset();
    copy.capable_tier.reset();
    copy.model_resolver.reset();
    copy.delegation.reset();
    return copy;
}

void keep_running_secrets(const RuntimeConfig& running, RuntimeConfig& next) {
    namespace d = config_secrets_detail;
    const auto& was = running.settings.model;
    auto& model = next.settings.model;
    // Two empty account names would compare equal without naming an account, so an empty one never
    // receives the key.
    if (model && was && d::key_missing(model->api_key) && !model->account.empty() && model->account == was->account &&
        model->provider == was->provider && model->base_url == was->base_url) {
        model->api_key = was->api_key;
    }
    auto& search = next.settings.web_search;
    if (d::key_missing(search.api_key) && search.provider == running.settings.web_search.provider)
        search.api_key = running.settings.web_search.api_key;
    // When both sides hold the same file object there is nothing to fill, and the clone is
    // skipped.
    if (next.settings.config && running.settings.config && next.settings.config != running.settings.config)
        next.settings.config = d::with_running_file_keys(*running.settings.config, *next.settings.config);
}

}  // namespace quorvel::coding::runtime
