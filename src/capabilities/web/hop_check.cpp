// Hop checks in their fixed order, and the address pins built from what passed.
#include "capabilities/web/hop_check.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

namespace quorvel::capabilities::web::web_fetch {

namespace {

// Turns a parsed URL into either the list of addresses the guard accepted or a refusal text, and
// formats such a list as pins. check_hop takes its resolver as a parameter, and system_resolver
// supplies one backed by the operating system. The same URL and the returned list then go to
// pinned_host_entry or pinned_resolve_args, which write connect_port() into the pin, so a pin
// names the port even when the URL does not. IPv6 addresses are bracketed there, since their
// colons would otherwise run into the separators of the entry.
std::string hop_address_text(const IpAddress& address) {
    return address.family == IpAddress::Family::v6 ? "[" + address.to_string() + "]" : address.to_string();
}

}  // namespace

HostResolver system_resolver() {
    return [](const std::string& host, std::uint16_t port) -> Result<std::vector<IpAddress>> {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        // Without a socket type, getaddrinfo may list the same address once for each type.
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* list = nullptr;
        const int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list);
        if (rc != 0) return Error(ErrorKind::not_found, ::gai_strerror(rc));
        std::vector<IpAddress> out;
        for (addrinfo* a = list; a; a = a->ai_next) {
            IpAddress address;
            if (a->ai_family == AF_INET) {
                const auto* in = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
                std::memcpy(address.bytes.data(), &in->sin_addr, 4);
            } else if (a->ai_family == AF_INET6) {
                const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a->ai_addr);
                address.family = IpAddress::Family::v6;
                std::memcpy(address.bytes.data(), &in6->sin6_addr, 16);
            } else {
                continue;
            }
            out.push_back(address);
        }
        ::freeaddrinfo(list);
        return out;
    };
}

std::variant<std::vector<IpAddress>, HopRefusal> check_hop(const FetchUrl& url, const HostResolver& resolver,
                                                           const AddressGuard& guard) {
    if (url.scheme != "http" && url.scheme != "https")
        return HopRefusal{"scheme `" + url.scheme + "` not allowed — only http(s) URLs can be fetched"};
    if (url.host.empty()) return HopRefusal{"URL has no host: " + url.text};
    if (url.literal) {
        if (auto refused = guard(*url.literal)) return HopRefusal{*refused};
        return std::vector<IpAddress>{};
    }
    // The port only completes the lookup: system_resolver copies out address bytes alone, so its
    // result does not depend on the 80 used when the URL names no port.
    auto resolved = resolver(url.host, url.port.value_or(80));
    if (!resolved) return HopRefusal{"DNS resolution failed for `" + url.host + "`: " + resolved.error().to_string()};
    if (resolved->empty()) return HopRefusal{"DNS returned no addresses for `" + url.host + "`"};
    // One refused address refuses the whole hop. If the second of three is refused, the third is
    // not checked and nothing is pinned.
    for (const auto& address : *resolved)
        if (auto refused = guard(address)) return HopRefusal{*refused};
    return std::move(resolved).value();
}

std::string pinned_host_entry(const FetchUrl& url, const std::vector<IpAddress>& addresses) {
    std::string entry = url.host + ":" + std::to_string(url.connect_port()) + ":";
    for (std::size_t i = 0; i < addresses.size(); ++i) {
        if (i > 0) entry += ",";
        entry += hop_address_text(addresses[i]);
    }
    return entry;
}

std::vector<std::string> pinned_resolve_args(const FetchUrl& url, const std::vector<IpAddress>& addresses) {
    std::vector<std::string> out;
    for (const auto& address : addresses)
        out.push_back(url.host + ":" + std::to_string(url.connect_port()) + ":" + hop_address_text(address));
    return out;
}

}  // namespace quorvel::capabilities::web::web_fetch
