// Small text helpers shared by the provider sources: trimming, ASCII case, UTF-8-safe cuts.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/text.hpp"

namespace quorvel::capabilities::provider::detail {

inline bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The provider sources mostly read wire formats (headers, event streams), whose white space is
// ASCII: a no-break space there is content. Settings use text::trim, which also cuts it.
inline std::string_view trim(std::string_view s) { return text::trim_ascii(s); }
using text::ascii_lower;

inline bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

// The longest prefix of at most max_bytes that ends on a UTF-8 character boundary.
inline std::string_view utf8_prefix(std::string_view s, std::size_t max_bytes) {
    if (s.size() <= max_bytes) return s;
    std::size_t end = max_bytes;
    while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
    return s.substr(0, end);
}

// Number of UTF-8 characters (code points) in s.
inline std::size_t utf8_chars(std::string_view s) {
    std::size_t n = 0;
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

}  // namespace quorvel::capabilities::provider::detail
