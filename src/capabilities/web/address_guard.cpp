// The public-address rules, IPv4 first, then IPv6 and the IPv4 addresses IPv6 can carry.
#include "capabilities/web/address_guard.hpp"

#include <algorithm>

namespace quorvel::capabilities::web::web_fetch {

namespace {

// Decides whether an address may be contacted, giving either no value or a full refusal text.
// check_public_address is the entry point: IPv4 goes straight to the IPv4 rules, while IPv6 is
// tested against its own ranges first and then for forms that carry an IPv4 address. Such an
// address is extracted and put through the same IPv4 rules, whose verdict is final. The first
// match returns, so the order of the tests also settles which reason is named.
std::optional<std::string_view> ipv4_refusal_reason(const IpAddress& v4) {
    const unsigned a = v4.bytes[0], b = v4.bytes[1], c = v4.bytes[2], d = v4.bytes[3];
    if (a == 10) return "private network";
    if (a == 127) return "loopback 127.0.0.0/8";
    if (a == 172 && b >= 16 && b <= 31) return "private network";
    if (a == 192 && b == 168) return "private network";
    if (a == 169 && b == 254) return "link-local / cloud metadata";
    // This must precede the test for 240 and above, which would also match and name the reserved
    // range instead.
    if (a == 255 && b == 255 && c == 255 && d == 255) return "broadcast";
    if (a >= 224 && a <= 239) return "multicast";
    if (a == 0 && b == 0 && c == 0 && d == 0) return "unspecified 0.0.0.0";
    if (a == 0) return "reserved 0.0.0.0/8";
    // A ten-bit prefix fixes the top two bits of the second byte, which gives 100.64 to 100.127.
    if (a == 100 && b >= 64 && b <= 127) return "CGNAT 100.64/10";
    if (a >= 240) return "reserved 240.0.0.0/4";
    // Not public either: protocol assignments (some hosts answer on 192.0.0.x) and the
    // benchmarking range that test labs route internally.
    if (a == 192 && b == 0 && c == 0) return "IETF protocol assignments 192.0.0.0/24";
    if (a == 198 && (b == 18 || b == 19)) return "benchmarking 198.18.0.0/15";
    return std::nullopt;
}

std::string guard_refusal(const IpAddress& address, std::string_view reason) {
    return "refusing to connect to " + address.to_string() + " (" + std::string(reason) + ") — SSRF protection";
}

IpAddress guard_embedded_v4(const IpAddress& v6, std::size_t at) {
    return IpAddress::v4(v6.bytes[at], v6.bytes[at + 1], v6.bytes[at + 2], v6.bytes[at + 3]);
}

// The range is half open: `from` is included and `to` is not, so 0 and 16 cover a whole IPv6
// address.
bool guard_zero_bytes(const IpAddress& address, std::size_t from, std::size_t to) {
    return std::all_of(address.bytes.begin() + static_cast<std::ptrdiff_t>(from),
                       address.bytes.begin() + static_cast<std::ptrdiff_t>(to), [](std::uint8_t x) { return x == 0; });
}

std::optional<std::string> guard_check_v4(const IpAddress& v4) {
    if (auto reason = ipv4_refusal_reason(v4)) return guard_refusal(v4, *reason);
    return std::nullopt;
}

}  // namespace

std::optional<std::string> check_public_address(const IpAddress& address) {
    if (address.family == IpAddress::Family::v4) return guard_check_v4(address);
    const auto& b = address.bytes;
    if (guard_zero_bytes(address, 0, 16)) return guard_refusal(address, "unspecified ::");
    if (guard_zero_bytes(address, 0, 15) && b[15] == 1) return guard_refusal(address, "loopback ::1");
    if (b[0] == 0xff) return guard_refusal(address, "multicast");
    // The mask drops the lowest bit, so a first byte of either fc or fd matches.
    if ((b[0] & 0xfe) == 0xfc) return guard_refusal(address, "unique-local fc00::/7");
    // Just the top two bits of the second byte are compared, so the range runs from fe80 to febf.
    if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return guard_refusal(address, "link-local fe80::/10");
    // IPv4-compatible ::a.b.c.d and IPv4-mapped ::ffff:a.b.c.d.
    if (guard_zero_bytes(address, 0, 10) && ((b[10] == 0 && b[11] == 0) || (b[10] == 0xff && b[11] == 0xff)))
        return guard_check_v4(guard_embedded_v4(address, 12));
    // NAT64 64:ff9b::/96 reaches the IPv4 address in its last 32 bits through the translator.
    if (b[0] == 0x00 && b[1] == 0x64 && b[2] == 0xff && b[3] == 0x9b && guard_zero_bytes(address, 4, 12))
        return guard_check_v4(guard_embedded_v4(address, 12));
    // 6to4 2002:AABB:CCDD::/48 tunnels to the IPv4 address AA.BB.CC.DD.
    if (b[0] == 0x20 && b[1] == 0x02) return guard_check_v4(guard_embedded_v4(address, 2));
    return std::nullopt;
}

}  // namespace quorvel::capabilities::web::web_fetch
