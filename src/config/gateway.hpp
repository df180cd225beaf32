// Which providers belong to the subscription service and which endpoints are the model gateway.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "base/build_info.hpp"
#include "base/env.hpp"

namespace quorvel::config {

struct Config;

// The platform's model gateway, its pre-release gateway and the second brand's AI gateway,
// compared exactly with a URL's host.
inline constexpr std::array<std::string_view, 3> kBuiltinGatewayHosts{
    build::kModelGatewayHost, "models-pre.verrow.dev", "ai-gateway.daskel.dev"};

// The subscription-service settings the tests below depend on.
struct GatewaySettings {
    // One or two name prefixes of subscription providers.
    std::vector<std::string> provider_prefixes;
    // The prefix, the prefix followed by "-anthropic", the prefix followed by "-ollama".
    std::vector<std::string> provider_names;
    // The configured gateway address of the subscription service.
    std::string llm_base_url;

    static GatewaySettings from_env(const EnvSnapshot& env);
    // Read once per process from the process environment.
    static const GatewaySettings& process();
};

// The name equals a prefix, or is a prefix followed by "-" and anything. Case-sensitive.
bool is_brevix_provider(std::string_view name,
                        const GatewaySettings& settings = GatewaySettings::process());

// The subscription account a legacy subscription provider of this `type` belongs to.
std::string brevix_account_name(std::string_view type,
                                const GatewaySettings& settings = GatewaySettings::process());

// An https address on a built-in gateway host, or on the host and port of the configured
// gateway address. Unparsable addresses are no gateway.
bool is_gateway_url(std::string_view url,
                    const GatewaySettings& settings = GatewaySettings::process());

// Whether requests of this provider or account name go to the gateway.
bool provider_uses_gateway(const Config& config, std::string_view name,
                           const GatewaySettings& settings = GatewaySettings::process());

// Whether requests of this selection name go to the gateway.
bool model_uses_gateway(const Config& config, std::string_view name,
                        const GatewaySettings& settings = GatewaySettings::process());

}  // namespace quorvel::config
