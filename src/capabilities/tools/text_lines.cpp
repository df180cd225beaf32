// Line-level text helpers.
#include "capabilities/tools/text_lines.hpp"

#include "base/utf8.hpp"

namespace quorvel::capabilities::tools {

// Splits text into lines and trims, squeezes or measures them by Unicode white space. The trimming
// functions decode one UTF-8 character at a time and stop at the first that is invalid or not a
// space, so damaged bytes are kept. Returned views point into the caller's text, which must
// outlive them.
bool is_unicode_space(char32_t c) {
    switch (c) {
        case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0: case 0x1680:
        case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        const std::size_t next = end == std::string_view::npos ? text.size() : end + 1;
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        // `next` differs from `end` only when a line feed was found, so a final "\r" without one
        // is kept: "a\r\nb\r" gives "a" and "b\r".
        if (next != end && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        start = next;
    }
    return lines;
}

std::string_view trim_start_unicode(std::string_view text) {
    while (!text.empty()) {
        const auto d = utf8::decode(text);
        if (!d.valid || !is_unicode_space(d.scalar)) break;
        text.remove_prefix(d.length);
    }
    return text;
}

std::string_view trim_end_unicode(std::string_view text) {
    while (!text.empty()) {
        // Steps back over continuation bytes to the lead byte of the last character; for U+3000
        // (E3 80 80) that takes two steps.
        std::size_t start = text.size() - 1;
        while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        const auto d = utf8::decode(text.substr(start));
        // The decoded length must reach the end of the text, or stray continuation bytes after a
        // whole space would be removed along with it.
        if (!d.valid || d.length != text.size() - start || !is_unicode_space(d.scalar)) break;
        text.remove_suffix(text.size() - start);
    }
    return text;
}

std::string_view trim_unicode(std::string_view text) { return trim_end_unicode(trim_start_unicode(text)); }

std::vector<std::string> trimmed_lines(std::string_view text) {
    std::vector<std::string> out;
    for (std::string_view line : split_lines(text)) out.emplace_back(trim_unicode(line));
    return out;
}

std::vector<std::string> squeezed_lines(std::string_view text) {
    std::vector<std::string> out;
    for (std::string_view line : split_lines(text)) {
        std::string squeezed;
        // Inside the line only space and tab go; another blank such as U+3000 stays.
        for (char c : trim_unicode(line))
            if (c != ' ' && c != '\t') squeezed += c;
        out.push_back(std::move(squeezed));
    }
    return out;
}

std::size_t indent_width(std::string_view line) {
    std::size_t count = 0;
    while (!line.empty()) {
        const auto d = utf8::decode(line);
        if (!d.valid || !is_unicode_space(d.scalar)) break;
        line.remove_prefix(d.length);
        ++count;
    }
    return count;
}

std::string match_line_preview(std::string_view line_bytes) {
    // With no line break, find gives npos and substr keeps the whole view.
    line_bytes = line_bytes.substr(0, line_bytes.find('\n'));
    line_bytes = line_bytes.substr(0, line_bytes.find('\r'));
    const std::string_view kept = utf8::truncate_scalars(line_bytes, kMatchPreviewChars);
    std::string out = utf8::decode_lossy(kept);
    // Sizes are compared before lossy decoding, which can change the byte count, so the ellipsis
    // appears only when characters were cut.
    if (kept.size() < line_bytes.size()) out += "\xE2\x80\xA6";
    return out;
}

}  // namespace quorvel::capabilities::tools
