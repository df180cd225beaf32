// Small text helpers shared inside the kernel.
#include "kernel/detail/text.hpp"

#include "base/utf8.hpp"

namespace quorvel::kernel::detail {

// Lower-cases ASCII and trims Unicode white space over UTF-8 text. The trimmers decode one
// character at a time and return views into the caller's buffer, so that buffer must outlive the
// result.
std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

std::string_view trim_start_unicode(std::string_view text) {
    while (!text.empty()) {
        auto d = utf8::decode(text);
        if (!d.valid || !is_unicode_space(d.scalar)) break;
        text.remove_prefix(d.length);
    }
    return text;
}

std::string_view trim_unicode(std::string_view text) {
    text = trim_start_unicode(text);
    // Walk forward, remembering where the last non-space character ends.
    std::size_t end = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        auto d = utf8::decode(text.substr(pos));
        pos += d.length;
        // An undecodable sequence counts as text and is kept. Spaces between words are kept too,
        // because the next non-space character moves end past them; text of spaces alone leaves
        // end at 0.
        if (!d.valid || !is_unicode_space(d.scalar)) end = pos;
    }
    return text.substr(0, end);
}

}  // namespace quorvel::kernel::detail
