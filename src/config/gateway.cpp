// Subscription-provider names and gateway detection by address.
#include "config/gateway.hpp"

#include <cstdint>
#include <optional>

#include "config/config.hpp"
#include "config/env_settings.hpp"
#include "config/detail/find_entry.hpp"
#include "config/env_text.hpp"
#include "config/presets.hpp"
#include "config/url.hpp"

namespace quorvel::config {
namespace {

// Decides whether a provider, account or model name leads to the subscription gateway.
// model_uses_gateway resolves a model to its account and passes that to provider_uses_gateway,
// which tries the name itself, then the accounts, then the legacy providers. An address found on
// the way ends in is_gateway_url, which compares parsed endpoints, not raw text. The same
// GatewaySettings is handed through all the steps, so one answer rests on one set of prefixes and
// one configured address.
constexpr std::uint32_t kHttpsPort = 443;

struct Endpoint {
    std::string scheme;
    std::string host;  // normalised (config/url.hpp); empty when the address has none
    // Stays 0 when no port is written and the scheme isn't https.
    std::uint32_t port = 0;
};

std::optional<Endpoint> parse_endpoint(std::string_view text) {
    // Surrounding spaces and control characters are not part of an address.
    while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
    while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
    auto parsed = parse_url(text);
    if (!parsed) return std::nullopt;
    Endpoint out;
    out.scheme = parsed->scheme;
    out.host = parsed->host;
    // An https address always names a host; one without is no address at all.
    if (out.scheme == "https" && out.host.empty()) return std::nullopt;
    std::string_view port = parsed->port;
    if (!port.empty()) {
        std::uint32_t value = 0;
        for (char c : port) {
            if (c < '0' || c > '9') return std::nullopt;
            value = value * 10 + static_cast<std::uint32_t>(c - '0');
            // Checking after each digit bounds the value: it is at most 65535 before a step, so at
            // most 655359 after it, and a long run of digits can't overflow.
            if (value > 65535) return std::nullopt;
        }
        out.port = value;
    } else if (out.scheme == "https") {
        // Filling in the default makes an address without a port compare equal to the same one
        // with ":443" written out.
        out.port = kHttpsPort;
    }
    return out;
}

bool legacy_entry_uses_gateway(const ProviderConfig& provider, const GatewaySettings& settings) {
    // A legacy entry without its own address is no gateway; unlike for accounts, no preset address
    // is consulted.
    return provider.base_url && is_gateway_url(*provider.base_url, settings);
}

}  // namespace

GatewaySettings GatewaySettings::from_env(const EnvSnapshot& env) {
    std::string prefix = env_brevix_provider_prefix(env);
    return {provider_prefixes_for(prefix), provider_names_for(prefix),
            env_url_setting(env, "QUORVEL_BREVIX_LLM_BASE_URL", build::kModelGatewayBaseUrl)};
}

const GatewaySettings& GatewaySettings::process() {
    static const GatewaySettings settings{brevix_provider_prefixes(), brevix_provider_names(),
                                          brevix_llm_base_url()};
    return settings;
}

bool is_brevix_provider(std::string_view name, const GatewaySettings& settings) {
    for (const auto& prefix : settings.provider_prefixes) {
        if (name == prefix) return true;
        // The dash is required: with the prefix "Verrow", "Verrow-x" and "Verrow-" match, but
        // "Verrowx" doesn't.
        if (name.starts_with(prefix) && name.substr(prefix.size()).starts_with('-')) return true;
    }
    return false;
}

std::string brevix_account_name(std::string_view type, const GatewaySettings& settings) {
    std::string_view preset = legacy_type_preset(type);
    // The indexes follow the order set by provider_names_for, and any other preset takes the plain
    // name. A list that is too short gives its first name, an empty one an empty string.
    std::size_t index = preset == "anthropic" ? 1 : preset == "ollama" ? 2 : 0;
    if (index < settings.provider_names.size()) return settings.provider_names[index];
    return settings.provider_names.empty() ? std::string() : settings.provider_names.front();
}

bool is_gateway_url(std::string_view url, const GatewaySettings& settings) {
    auto endpoint = parse_endpoint(url);
    if (!endpoint || endpoint->scheme != "https") return false;
    for (std::string_view host : kBuiltinGatewayHosts) {
        // A built-in host counts on any port, whereas the configured address below must match in
        // port as well.
        if (endpoint->host == host) return true;
    }
    auto configured = parse_endpoint(settings.llm_base_url);
    if (!configured || configured->scheme != "https") return false;
    return configured->host == endpoint->host && configured->port == endpoint->port;
}

bool provider_uses_gateway(const Config& config, std::string_view name,
                           const GatewaySettings& settings) {
    if (is_brevix_provider(name, settings)) return true;
    // An account found under this name settles the answer, so a legacy provider of the same name
    // isn't looked at. The account's own address wins over the preset's default, and with neither
    // the result is false.
    if (const auto* account = detail::find_entry(config.provider_accounts, name)) {
        std::optional<std::string_view> base_url;
        if (account->base_url) {
            base_url = *account->base_url;
        } else {
            base_url = preset_or_default(account->provider).default_base_url;
        }
        return base_url && is_gateway_url(*base_url, settings);
    }
    if (const auto* provider = detail::find_entry(config.providers, name)) {
        return legacy_entry_uses_gateway(*provider, settings);
    }
    return false;
}

bool model_uses_gateway(const Config& config, std::string_view name,
                        const GatewaySettings& settings) {
    // A configured model is judged by its account alone, even when its own name looks like a
    // subscription provider. Only a name that is no model is tried as a provider name.
    if (const auto* model = detail::find_entry(config.models, name)) {
        return provider_uses_gateway(config, model->account, settings);
    }
    if (is_brevix_provider(name, settings)) return true;
    if (const auto* provider = detail::find_entry(config.providers, name)) {
        return legacy_entry_uses_gateway(*provider, settings);
    }
    return false;
}

}  // namespace quorvel::config
