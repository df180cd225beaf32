// Clearing and carrying over the configuration's API keys.
#include "coding/runtime/config_secrets.hpp"

#include <array>
#include <memory>

#include "config/url.hpp"

namespace quorvel::coding::runtime {

namespace config_secrets_detail {

bool key_missing(const std::optional<config::Secret>& key) { return !key || key->empty(); }

// Header values may be credentials: the names stay so a front end can tell what is set.
void clear_header_values(config::HeaderMap& headers) {
    for (auto& [name, value] : headers) value.clear();
}

// A header handed back without a value keeps the running value of the same name.
void carry_header_values(const config::HeaderMap& running, config::HeaderMap& next) {
    for (auto& [name, value] : next) {
        if (!value.empty()) continue;
        auto found = running.find(name);
        if (found != running.end()) value = found->second;
    }
}

// A proxy address may carry a user name and password: it is shown without them (an address that
// does not parse, not at all).
std::string shown_url(const std::string& url) {
    return config::strip_url_secrets(url, /*keep_query=*/true).value_or(std::string());
}

std::array<std::optional<std::string>*, 3> proxy_urls(config::ProxyConfig& proxy) {
    return {&proxy.http, &proxy.https, &proxy.all};
}

// A proxy address handed back as it was shown is the running one, credentials included.
void carry_proxy_credentials(const config::ProxyConfig& running, config::ProxyConfig& next) {
    config::ProxyConfig was = running;
    auto from = proxy_urls(was);
    auto to = proxy_urls(next);
    for (std::size_t i = 0; i < to.size(); ++i) {
        if (!*to[i] || !*from[i]) continue;
        if (**to[i] == **from[i]) continue;
        if (shown_url(**from[i]) == **to[i]) *to[i] = *from[i];
    }
}

void clear_file_secrets(config::Config& file) {
    for (std::optional<std::string>* url : proxy_urls(file.network.proxy)) {
        if (*url) *url = shown_url(**url);
    }
    for (auto& [name, provider] : file.providers) {
        provider.api_key.reset();
        clear_header_values(provider.headers);
    }
    for (auto& [name, account] : file.provider_accounts) {
        account.api_key.reset();
        clear_header_values(account.headers);
    }
    file.web_search.api_key.reset();
}

// The entry of `running` named alike, when it is the same account at the same address.
template <typename Map, typename Same>
void carry_entry_keys(const Map& running, Map& next, Same same) {
    for (auto& [name, entry] : next) {
        auto found = running.find(name);
        if (found == running.end() || !same(found->second, entry)) continue;
        if (key_missing(entry.api_key)) entry.api_key = found->second.api_key;
        carry_header_values(found->second.headers, entry.headers);
    }
}

std::shared_ptr<const config::Config> with_running_file_keys(const config::Config& running,
                                                             const config::Config& next) {
    auto file = std::make_shared<config::Config>(next);
    carry_entry_keys(running.providers, file->providers, [](const auto& a, const auto& b) {
        return a.type == b.type && a.base_url == b.base_url;
    });
    carry_entry_keys(running.provider_accounts, file->provider_accounts, [](const auto& a, const auto& b) {
        return a.provider == b.provider && a.base_url == b.base_url && a.enterprise_url == b.enterprise_url;
    });
    carry_proxy_credentials(running.network.proxy, file->network.proxy);
    if (key_missing(file->web_search.api_key) && file->web_search.provider == running.web_search.provider)
        file->web_search.api_key = running.web_search.api_key;
    return file;
}

}  // namespace config_secrets_detail

RuntimeConfig without_secrets(const RuntimeConfig& config) {
    RuntimeConfig copy = config;
    if (copy.settings.model) {
        copy.settings.model->api_key.reset();
        config_secrets_detail::clear_header_values(copy.settings.model->headers);
    }
    copy.settings.web_search.api_key.reset();
    if (copy.settings.config) {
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
    if (model && was && !model->account.empty() && model->account == was->account &&
        model->provider == was->provider && model->base_url == was->base_url) {
        if (d::key_missing(model->api_key)) model->api_key = was->api_key;
        d::carry_header_values(was->headers, model->headers);
    }
    auto& search = next.settings.web_search;
    if (d::key_missing(search.api_key) && search.provider == running.settings.web_search.provider)
        search.api_key = running.settings.web_search.api_key;
    if (next.settings.config && running.settings.config && next.settings.config != running.settings.config)
        next.settings.config = d::with_running_file_keys(*running.settings.config, *next.settings.config);
}

}  // namespace quorvel::coding::runtime
