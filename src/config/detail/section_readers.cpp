// The section readers: each reads its record by the record's description.
#include "config/detail/records.hpp"

namespace quorvel::config::detail {
namespace {

// [network] read only for its proxy table, the rest of the section set aside.
const Field<ProxyConfig> kProxySectionFields[] = {
    {"proxy", [](const Value& v, ProxyConfig& r, const Ctx& c) { r = read_proxy(v, c); }},
};

static_assert(std::tuple_size_v<decltype(kConfigRecord.keys)> == kConfigKeys.size());

}  // namespace

TelemetryConfig read_telemetry(const Value& value, const Ctx& ctx) {
    return read_described<kTelemetryRecord>(value, ctx);
}
DatalogConfig read_datalog(const Value& value, const Ctx& ctx) {
    // Only a wholly absent [datalog] gets the default directory.
    return read_described<kDatalogRecord>(value, ctx, DatalogConfig{.enabled = false, .dir = std::nullopt});
}
ProxyConfig read_proxy(const Value& value, const Ctx& ctx) { return read_described<kProxyRecord>(value, ctx); }
NetworkConfig read_network(const Value& value, const Ctx& ctx) {
    return read_described<kNetworkRecord>(value, ctx);
}
ProxyConfig read_proxy_network_section(const Value& value, const Ctx& ctx) {
    return read_record<ProxyConfig>(value, {"ProxyNetworkSection", kProxySectionFields}, ctx);
}
Config read_config(const Value& root, const Ctx& ctx) { return read_described<kConfigRecord>(root, ctx); }

}  // namespace quorvel::config::detail
