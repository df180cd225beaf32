// Labels without control characters, cut to a fixed number of characters.
#include "capabilities/tools/sanitize_label.hpp"

#include "base/utf8.hpp"

namespace quorvel::capabilities::tools {

std::string sanitize_label(std::string_view text) {
    std::string out;
    std::size_t kept = 0;
    while (!text.empty() && kept < kLabelMaxChars) {
        const utf8::Decoded d = utf8::decode(text);
        text.remove_prefix(d.length);
        if (d.scalar < 0x20 || (d.scalar >= 0x7F && d.scalar <= 0x9F)) continue;
        utf8::append(out, d.scalar);
        ++kept;
    }
    return out;
}

}  // namespace quorvel::capabilities::tools
