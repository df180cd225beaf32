// The address guard of the web tools: only addresses on the public internet may be contacted.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "capabilities/web/ip_address.hpp"

namespace quorvel::capabilities::web::web_fetch {

// None when the address may be contacted; otherwise
// "refusing to connect to {address} ({reason}) — SSRF protection". For an IPv6 address that
// carries an IPv4 one (mapped, compatible, NAT64 64:ff9b::/96, 6to4 2002::/16) the IPv4 address
// is checked and named.
std::optional<std::string> check_public_address(const IpAddress& address);

// The guard as the fetch tool takes it, so tests can admit their own loopback server.
using AddressGuard = std::function<std::optional<std::string>(const IpAddress&)>;

}  // namespace quorvel::capabilities::web::web_fetch
