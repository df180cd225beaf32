// UTF-8 decoding with the maximal-subpart replacement rule.
#include "base/utf8.hpp"

namespace quorvel::utf8 {
namespace {

// Decodes and encodes UTF-8 one scalar at a time, and checks, counts, cuts and repairs text on top
// of that. The reading functions step through the text by the length `decode` reports, which is at
// least 1 even for bad input, so their loops always advance. Invalid bytes thus count as one
// replacement scalar per bad sequence everywhere.
constexpr bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

}  // namespace

// `text` must not be empty, since the first byte is read at once. Bits are gathered six at a time:
// E2 82 AC starts at 2, becomes 2 * 64 + 2 = 130, then 130 * 64 + 44 = 8364, which is U+20AC.
Decoded decode(std::string_view text) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const unsigned char lead = bytes[0];
    if (lead < 0x80) return {lead, 1, true};

    std::size_t need;
    char32_t scalar;
    unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 2;
        scalar = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 3;
        scalar = lead & 0x0F;
        // A lower second byte would encode a scalar that fits in two bytes; the limit for 0xF0
        // does the same for three.
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 4;
        scalar = lead & 0x07;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
    } else {
        return {kReplacement, 1, false};
    }

    std::size_t i = 1;
    for (; i < need; ++i) {
        if (i >= text.size()) return {kReplacement, i, false};
        const unsigned char byte = bytes[i];
        const bool fits = i == 1 ? (byte >= low && byte <= high) : is_continuation(byte);
        // The byte that doesn't fit is left out of the length, so it is decoded afresh: E2 82 41
        // gives one replacement of length 2, then 'A'.
        if (!fits) return {kReplacement, i, false};
        scalar = (scalar << 6) | (byte & 0x3F);
    }
    return {scalar, need, true};
}

bool is_valid(std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        // ASCII runs are the common case.
        if (static_cast<unsigned char>(text[pos]) < 0x80) {
            ++pos;
            continue;
        }
        const Decoded d = decode(text.substr(pos));
        if (!d.valid) return false;
        pos += d.length;
    }
    return true;
}

std::size_t scalar_count(std::string_view text) {
    std::size_t count = 0;
    for (std::size_t pos = 0; pos < text.size(); ++count) pos += decode(text.substr(pos)).length;
    return count;
}

std::string_view truncate_bytes(std::string_view text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) return text;
    std::size_t end = 0;
    while (end < text.size()) {
        const std::size_t next = end + decode(text.substr(end)).length;
        // A sequence that would cross the limit is left out whole: 'a' followed by a three-byte
        // scalar, cut to 3 bytes, gives just "a".
        if (next > max_bytes) break;
        end = next;
    }
    return text.substr(0, end);
}

std::string_view truncate_scalars(std::string_view text, std::size_t max_scalars) {
    std::size_t end = 0;
    for (std::size_t n = 0; n < max_scalars && end < text.size(); ++n) {
        end += decode(text.substr(end)).length;
    }
    return text.substr(0, end);
}

std::string decode_lossy(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        const Decoded d = decode(text.substr(pos));
        if (d.valid) {
            out.append(text.substr(pos, d.length));
        } else {
            append(out, kReplacement);
        }
        pos += d.length;
    }
    return out;
}

void append(std::string& out, char32_t scalar) {
    // Surrogates and values above U+10FFFF have no UTF-8 form, so the replacement is written for
    // them.
    if ((scalar >= 0xD800 && scalar <= 0xDFFF) || scalar > 0x10FFFF) scalar = kReplacement;
    if (scalar < 0x80) {
        out += static_cast<char>(scalar);
    } else if (scalar < 0x800) {
        // U+00E9 becomes C3 A9: the top bits, 3, go into the lead byte and the low six, 0x29, into
        // the second.
        out += static_cast<char>(0xC0 | (scalar >> 6));
        out += static_cast<char>(0x80 | (scalar & 0x3F));
    } else if (scalar < 0x10000) {
        out += static_cast<char>(0xE0 | (scalar >> 12));
        out += static_cast<char>(0x80 | ((scalar >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (scalar & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (scalar >> 18));
        out += static_cast<char>(0x80 | ((scalar >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((scalar >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (scalar & 0x3F));
    }
}

}  // namespace quorvel::utf8
