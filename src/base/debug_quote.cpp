// Quoting and escaping of values for messages.
#include "base/debug_quote.hpp"

#include <cstdio>

#include "base/utf8.hpp"

namespace quorvel {

namespace {

// Tests decoded scalars, not bytes: U+0085 is caught here as a C1 control, while a lone byte 0x85
// is invalid UTF-8 and is escaped by the caller as \x85.
bool shown_escaped(char32_t c) {
    return c < 0x20 || c == 0x7f || (c >= 0x80 && c <= 0x9f) || (c >= 0x202a && c <= 0x202e) ||
           (c >= 0x2066 && c <= 0x2069) || c == 0x200e || c == 0x200f || c == 0x061c;
}

void append_escaped(std::string& out, std::string_view text, bool quote_marks) {
    char buf[16];
    while (!text.empty()) {
        const char ch = text.front();
        // Looking at a single byte is enough, as ASCII bytes never occur inside a longer UTF-8
        // sequence.
        if (quote_marks && (ch == '"' || ch == '\\')) {
            out += '\\';
            out += ch;
            text.remove_prefix(1);
            continue;
        }
        const utf8::Decoded d = utf8::decode(text);
        if (!d.valid) {
            for (std::size_t i = 0; i < d.length; ++i) {
                // The cast stops a negative char from being sign-extended, so 0xff prints as \xff.
                std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(text[i]));
                out += buf;
            }
        } else if (!shown_escaped(d.scalar)) {
            out.append(text.substr(0, d.length));
        } else {
            switch (d.scalar) {
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(d.scalar));
                out += buf;
            }
        }
        // The loop ends only because decode() reports a length of at least one for non-empty text.
        text.remove_prefix(d.length);
    }
}

}  // namespace

std::string debug_quoted(std::string_view text) {
    std::string out = "\"";
    out.reserve(text.size() + 2);
    append_escaped(out, text, /*quote_marks=*/true);
    return out + "\"";
}

std::string escape_controls(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // Backslashes stay as they are, so a real newline and a typed backslash followed by n look
    // alike in the result.
    append_escaped(out, text, /*quote_marks=*/false);
    return out;
}

std::string shown_excerpt(std::string_view text, std::size_t max_scalars) {
    // The limit counts characters before escaping, so the result can be longer: 64 escape
    // characters become 384.
    const std::string_view cut = utf8::truncate_scalars(text, max_scalars);
    std::string shown = escape_controls(cut);
    if (cut.size() < text.size()) shown += "\u2026";
    return shown;
}

}  // namespace quorvel
