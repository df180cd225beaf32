// The public-address guard: which addresses are refused, with which reason and which address named.
#include "capabilities/web/address_guard.hpp"

#include <gtest/gtest.h>

namespace quorvel::capabilities::web::web_fetch {
namespace {

// Checks the public-address guard by table: each row gives an address in text form and the full
// refusal expected, or null when the address may be contacted. guard_text parses the text and asks
// the guard, and expect_guard_cases compares the answer for every row. Since the whole sentence is
// compared, a row fixes the reason and the address named as well as the decision. One table covers
// IPv4 ranges and the other IPv6 ranges and embedded IPv4 addresses.
struct GuardCase {
    const char* address;
    const char* refusal;  // nullptr: permitted
};

// An address that does not parse also gives nullopt, which looks like "permitted", so the EXPECT
// is what makes such a row fail. It cannot be an ASSERT, because that needs a function returning
// void.
std::optional<std::string> guard_text(const char* text) {
    auto address = IpAddress::parse(text);
    EXPECT_TRUE(address) << text;
    return address ? check_public_address(*address) : std::nullopt;
}

void expect_guard_cases(const std::vector<GuardCase>& cases) {
    for (const auto& c : cases) {
        const auto refused = guard_text(c.address);
        if (c.refusal) {
            // The expected text is wrapped in an optional so that a missing refusal compares as
            // unequal; nothing is dereferenced.
            EXPECT_EQ(refused, std::optional<std::string>(c.refusal)) << c.address;
        } else {
            EXPECT_EQ(refused, std::nullopt) << c.address;
        }
    }
}

TEST(AddressGuard, Ipv4RulesAndTheirBoundaries) {
    expect_guard_cases({
        {"10.0.0.5", "refusing to connect to 10.0.0.5 (private network) — SSRF protection"},
        {"127.0.0.1", "refusing to connect to 127.0.0.1 (loopback 127.0.0.0/8) — SSRF protection"},
        {"172.16.0.1", "refusing to connect to 172.16.0.1 (private network) — SSRF protection"},
        {"172.31.255.255", "refusing to connect to 172.31.255.255 (private network) — SSRF protection"},
        {"172.15.0.1", nullptr},
        {"172.32.0.1", nullptr},
        {"192.168.1.1", "refusing to connect to 192.168.1.1 (private network) — SSRF protection"},
        {"169.254.169.254", "refusing to connect to 169.254.169.254 (link-local / cloud metadata) — SSRF protection"},
        {"255.255.255.255", "refusing to connect to 255.255.255.255 (broadcast) — SSRF protection"},
        {"224.0.0.1", "refusing to connect to 224.0.0.1 (multicast) — SSRF protection"},
        {"239.255.255.255", "refusing to connect to 239.255.255.255 (multicast) — SSRF protection"},
        {"0.0.0.0", "refusing to connect to 0.0.0.0 (unspecified 0.0.0.0) — SSRF protection"},
        {"0.1.2.3", "refusing to connect to 0.1.2.3 (reserved 0.0.0.0/8) — SSRF protection"},
        {"100.64.0.1", "refusing to connect to 100.64.0.1 (CGNAT 100.64/10) — SSRF protection"},
        {"100.127.255.255", "refusing to connect to 100.127.255.255 (CGNAT 100.64/10) — SSRF protection"},
        {"100.128.0.1", nullptr},
        {"240.0.0.1", "refusing to connect to 240.0.0.1 (reserved 240.0.0.0/4) — SSRF protection"},
        {"192.0.0.8", "refusing to connect to 192.0.0.8 (IETF protocol assignments 192.0.0.0/24) — SSRF protection"},
        {"192.0.1.8", nullptr},
        {"198.18.0.1", "refusing to connect to 198.18.0.1 (benchmarking 198.18.0.0/15) — SSRF protection"},
        {"198.19.255.255", "refusing to connect to 198.19.255.255 (benchmarking 198.18.0.0/15) — SSRF protection"},
        {"198.20.0.1", nullptr},
        {"93.184.216.34", nullptr},
        {"8.8.8.8", nullptr},
    });
}

// Embedded addresses are read from two 16-bit groups. In 64:ff9b::7f00:1 the last two groups, 7f00
// and 0001, give 127.0.0.1. In 2002:c0a8:101:: the two groups after the prefix, c0a8 and 0101,
// give 192.168.1.1.
TEST(AddressGuard, Ipv6RulesAndTheIpv4AddressesItCarries) {
    expect_guard_cases({
        {"::", "refusing to connect to :: (unspecified ::) — SSRF protection"},
        {"::1", "refusing to connect to ::1 (loopback ::1) — SSRF protection"},
        {"ff02::1", "refusing to connect to ff02::1 (multicast) — SSRF protection"},
        {"fc00::1", "refusing to connect to fc00::1 (unique-local fc00::/7) — SSRF protection"},
        {"fdff::1", "refusing to connect to fdff::1 (unique-local fc00::/7) — SSRF protection"},
        {"fe80::1", "refusing to connect to fe80::1 (link-local fe80::/10) — SSRF protection"},
        {"febf::1", "refusing to connect to febf::1 (link-local fe80::/10) — SSRF protection"},
        {"fec0::1", nullptr},
        // mapped and compatible forms name the IPv4 address
        {"::ffff:169.254.169.254",
         "refusing to connect to 169.254.169.254 (link-local / cloud metadata) — SSRF protection"},
        {"::ffff:127.0.0.1", "refusing to connect to 127.0.0.1 (loopback 127.0.0.0/8) — SSRF protection"},
        {"::10.0.0.1", "refusing to connect to 10.0.0.1 (private network) — SSRF protection"},
        {"::ffff:8.8.8.8", nullptr},
        // NAT64 and 6to4 reach the embedded IPv4 address too
        {"64:ff9b::7f00:1", "refusing to connect to 127.0.0.1 (loopback 127.0.0.0/8) — SSRF protection"},
        {"64:ff9b::a9fe:a9fe",
         "refusing to connect to 169.254.169.254 (link-local / cloud metadata) — SSRF protection"},
        {"64:ff9b::808:808", nullptr},
        {"2002:a00:1::1", "refusing to connect to 10.0.0.1 (private network) — SSRF protection"},
        {"2002:c0a8:101::", "refusing to connect to 192.168.1.1 (private network) — SSRF protection"},
        {"2002:808:808::1", nullptr},
        {"2001:db8::1", nullptr},
        {"2606:4700::1111", nullptr},
    });
}

}  // namespace
}  // namespace quorvel::capabilities::web::web_fetch
