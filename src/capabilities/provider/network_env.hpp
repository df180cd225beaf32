// The process's network settings applied to an HTTP client recipe: every client passes through it.
#pragma once

#include "capabilities/provider/http_client.hpp"

namespace quorvel::capabilities::provider {

// The recipe with every proxy switched off when QUORVEL_PROXY_MODE is "no_proxy", and with TLS
// capped at 1.2 when QUORVEL_TLS_MAX asks for it; other settings are left as they are. Reads the
// recipe's own environment when it has one, else the settings in force for the process.
HttpClientFactory apply_network_env(HttpClientFactory factory);

}  // namespace quorvel::capabilities::provider
