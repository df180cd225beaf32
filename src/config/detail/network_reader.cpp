// Readers of [network] and [network.proxy].
#include "config/detail/sections.hpp"

namespace quorvel::config::detail {
namespace {

using PF = Field<ProxyConfig>;
// Reads the network section and the proxy record inside it, by two routes. read_network fills a
// NetworkConfig, while read_proxy_network_section takes a network table and returns just its proxy
// settings; both go through read_proxy, so the proxy rules are the same either way.
const PF kProxyFields[] = {
    {"mode", [](const Value& v, ProxyConfig& r, const Ctx& c) {
         // Casts the position of the matched word, so ProxyMode must list its values in the order
         // of kProxyModeWords.
         r.mode = static_cast<ProxyMode>(read_enum(v, kProxyModeWords, c));
     }},
    {"http", [](const Value& v, ProxyConfig& r, const Ctx& c) { r.http = read_string(v, c); }},
    {"https", [](const Value& v, ProxyConfig& r, const Ctx& c) { r.https = read_string(v, c); }},
    {"all", [](const Value& v, ProxyConfig& r, const Ctx& c) { r.all = read_string(v, c); }},
    {"no_proxy", [](const Value& v, ProxyConfig& r, const Ctx& c) { r.no_proxy = read_string(v, c); }},
};

using NF = Field<NetworkConfig>;
const NF kNetworkFields[] = {
    {"proxy", [](const Value& v, NetworkConfig& r, const Ctx& c) { r.proxy = read_proxy(v, c); }},
    {"upstream_retry_max_attempts",
     [](const Value& v, NetworkConfig& r, const Ctx& c) { r.upstream_retry_max_attempts = read_u32(v, c); }},
};

// The record here is the proxy itself, so the one known key overwrites it whole; with no `proxy`
// key the defaults of ProxyConfig are returned.
const Field<ProxyConfig> kSectionFields[] = {
    {"proxy", [](const Value& v, ProxyConfig& r, const Ctx& c) { r = read_proxy(v, c); }},
};

}  // namespace

ProxyConfig read_proxy_network_section(const Value& value, const Ctx& ctx) {
    return read_record<ProxyConfig>(value, {"ProxyNetworkSection", kSectionFields}, ctx);
}

ProxyConfig read_proxy(const Value& value, const Ctx& ctx) {
    return read_record<ProxyConfig>(value, {"ProxyConfig", kProxyFields}, ctx);
}

NetworkConfig read_network(const Value& value, const Ctx& ctx) {
    return read_record<NetworkConfig>(value, {"NetworkConfig", kNetworkFields}, ctx);
}

}  // namespace quorvel::config::detail
