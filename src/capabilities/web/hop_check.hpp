// The checks of one fetch hop: scheme, host, name resolution and the address guard; the
// addresses that pass are pinned, so the connection goes nowhere the guard has not seen.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "capabilities/web/address_guard.hpp"
#include "capabilities/web/fetch_url.hpp"
#include "capabilities/web/ip_address.hpp"

namespace quorvel::capabilities::web::web_fetch {

// Blocking name lookup: the addresses in the order the resolver gave them.
using HostResolver = std::function<Result<std::vector<IpAddress>>(const std::string& host, std::uint16_t port)>;

// getaddrinfo, stream sockets only; the error carries the resolver's own text.
HostResolver system_resolver();

struct HopRefusal {
    std::string text;
};

// The pinned addresses (empty for an IP literal, which is never looked up), or the refusal.
// Blocks while the resolver runs.
std::variant<std::vector<IpAddress>, HopRefusal> check_hop(const FetchUrl& url, const HostResolver& resolver,
                                                           const AddressGuard& guard);

// The pins as libcurl's address override: "host:port:addr,addr" (IPv6 in brackets).
std::string pinned_host_entry(const FetchUrl& url, const std::vector<IpAddress>& addresses);
// One "host:port:address" per address, for curl's --resolve.
std::vector<std::string> pinned_resolve_args(const FetchUrl& url, const std::vector<IpAddress>& addresses);

}  // namespace quorvel::capabilities::web::web_fetch
