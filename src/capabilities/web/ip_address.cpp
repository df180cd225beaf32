// Parsing and printing addresses through the system's own converters.
#include "capabilities/web/ip_address.hpp"

#include <arpa/inet.h>

#include <cstring>

namespace quorvel::capabilities::web {

// Converts between text and address bytes in network order. IPv4 values keep the default family
// and leave the last twelve bytes zero, so two equal IPv4 addresses also compare equal under the
// defaulted operator, which looks at all sixteen.
IpAddress IpAddress::v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
    IpAddress address;
    address.bytes[0] = a;
    address.bytes[1] = b;
    address.bytes[2] = c;
    address.bytes[3] = d;
    return address;
}

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
    // inet_pton needs a terminated string, which a string_view does not promise.
    const std::string s(text);
    IpAddress address;
    if (::inet_pton(AF_INET, s.c_str(), address.bytes.data()) == 1) return address;
    address.family = Family::v6;
    if (::inet_pton(AF_INET6, s.c_str(), address.bytes.data()) == 1) return address;
    return std::nullopt;
}

std::string IpAddress::to_string() const {
    char buffer[INET6_ADDRSTRLEN] = {0};
    ::inet_ntop(family == Family::v4 ? AF_INET : AF_INET6, bytes.data(), buffer, sizeof buffer);
    return buffer;
}

}  // namespace quorvel::capabilities::web
