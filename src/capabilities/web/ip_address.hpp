// An IPv4 or IPv6 address as bytes, with its text forms.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::capabilities::web {

struct IpAddress {
    enum class Family { v4, v6 };
    Family family = Family::v4;
    std::array<std::uint8_t, 16> bytes{};  // an IPv4 address uses the first four

    static IpAddress v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d);
    // Dotted IPv4 or IPv6 text (no brackets, no zone); none for anything else.
    static std::optional<IpAddress> parse(std::string_view text);
    // The canonical text: dotted IPv4, compressed IPv6.
    std::string to_string() const;

    bool operator==(const IpAddress&) const = default;
};

}  // namespace quorvel::capabilities::web
