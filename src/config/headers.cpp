// Header names must be HTTP tokens and may not replace transport or proxy headers.
#include "config/headers.hpp"

#include <array>

namespace quorvel::config {
namespace {

// Accepts or refuses custom HTTP headers before they are used. A name is checked byte by byte
// against the token alphabet, folded to lower case on the way, and then compared with a fixed list
// of refused names. A value is only scanned for control bytes. Failures come back as the shared
// message constants.
bool is_token_byte(unsigned char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    constexpr std::string_view marks = "!#$%&'*+-.^_`|~";
    return marks.find(static_cast<char>(c)) != std::string_view::npos;
}

// Entries must be lower case: they are compared with the lowered name, so one with a capital would
// never match.
constexpr std::array<std::string_view, 8> kReserved{
    "host",    "content-length",      "transfer-encoding",  "connection",
    "trailer", "upgrade",             "proxy-authorization", "proxy-authenticate"};

}  // namespace

HeaderNameCheck validate_header_name(std::string_view name) {
    if (name.empty()) return {std::nullopt, kInvalidHeaderName};
    std::string lowered;
    lowered.reserve(name.size());
    for (char ch : name) {
        auto c = static_cast<unsigned char>(ch);
        if (!is_token_byte(c)) return {std::nullopt, kInvalidHeaderName};
        // Plain ASCII arithmetic, independent of the locale: 'H' (72) becomes 72 - 65 + 97 = 104,
        // 'h'.
        lowered.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : ch);
    }
    for (auto reserved : kReserved) {
        if (lowered == reserved) return {std::nullopt, kReservedHeaderName};
    }
    return {std::move(lowered), {}};
}

std::optional<std::string_view> validate_header_value(std::string_view value) {
    for (char ch : value) {
        auto c = static_cast<unsigned char>(ch);
        // Refuses CR and LF, which would end the header line. Tab, bytes from 0x80 up and an empty
        // value pass.
        if ((c < 0x20 && c != '\t') || c == 0x7f) return kInvalidHeaderValue;
    }
    return std::nullopt;
}

}  // namespace quorvel::config
