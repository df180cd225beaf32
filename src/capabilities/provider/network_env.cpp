// Applying the process's proxy mode and TLS ceiling to an HTTP client recipe.
#include "capabilities/provider/network_env.hpp"

#include "config/network_settings.hpp"
#include "config/system_proxy.hpp"

namespace quorvel::capabilities::provider {

HttpClientFactory apply_network_env(HttpClientFactory factory) {
    const EnvSnapshot& env = factory.env ? *factory.env : process_env();
    if (network_settings_for(factory.env).mode == std::optional<std::string>("no_proxy")) factory.proxies_off = true;
    if (config::system_proxy::tls_max_from_env(env)) factory.tls12_max = true;
    return factory;
}

}  // namespace quorvel::capabilities::provider
