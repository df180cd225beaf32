// Readers of the configuration records, throwing detail::Failure; entry points wrap them.
#pragma once

#include "config/config.hpp"
#include "config/detail/reader.hpp"

namespace quorvel::config::detail {

ProxyConfig read_proxy(const Value& value, const Ctx& ctx);
NetworkConfig read_network(const Value& value, const Ctx& ctx);
ProxyConfig read_proxy_network_section(const Value& value, const Ctx& ctx);
ProviderConfig read_provider(const Value& value, const Ctx& ctx);
ProviderAccountConfig read_account(const Value& value, const Ctx& ctx);
ModelProfileConfig read_model_profile(const Value& value, const Ctx& ctx);
TelemetryConfig read_telemetry(const Value& value, const Ctx& ctx);
DatalogConfig read_datalog(const Value& value, const Ctx& ctx);
// Parts of [lsp] with rules of their own.
LspMode read_server_mode(const Value& value, const Ctx& ctx);
LspFeatures read_server_features(const Value& value, const Ctx& ctx);
JsonValue read_json_option(const Value& value, const Ctx& ctx);
LspServerMap read_lsp_servers(const Value& value, const Ctx& ctx);
Config read_config(const Value& root, const Ctx& ctx);

}  // namespace quorvel::config::detail
