// The sanitiser works in two passes: escape sequences are cut from the raw bytes, then each line
// keeps what follows its last carriage return and loses its control characters.
#include "capabilities/shell/output_sanitizer.hpp"

#include "base/utf8.hpp"

namespace quorvel::capabilities::shell::background {

namespace sanitize_detail {

constexpr unsigned char kEsc = 0x1B;
constexpr unsigned char kBel = 0x07;
constexpr unsigned char kC1Lead = 0xC2;

// ESC P, X, ], ^, _ and their C1 forms open a string that runs to its terminator.
inline bool opens_string_after_esc(unsigned char c) {
    return c == 'P' || c == 'X' || c == ']' || c == '^' || c == '_';
}
inline bool opens_string_c1(unsigned char c) { return c == 0x90 || c == 0x98 || c == 0x9D || c == 0x9E || c == 0x9F; }

// The offset just past the string's terminator (BEL, ESC \ or U+009C), or the end.
std::size_t skip_control_string(std::string_view s, std::size_t i) {
    for (; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c == kBel) return i + 1;
        if (i + 1 < s.size()) {
            const auto next = static_cast<unsigned char>(s[i + 1]);
            if (c == kEsc && next == '\\') return i + 2;
            if (c == kC1Lead && next == 0x9C) return i + 2;
        }
    }
    return s.size();
}

// Parameter bytes, intermediate bytes, then one final byte when one is left.
std::size_t skip_csi(std::string_view s, std::size_t i) {
    while (i < s.size() && s[i] >= 0x30 && s[i] <= 0x3F) ++i;
    while (i < s.size() && s[i] >= 0x20 && s[i] <= 0x2F) ++i;
    return i < s.size() ? i + 1 : i;
}

// ESC, intermediate bytes, one final byte: character-set designations such as ESC ( B, which
// `tput sgr0` prints, would otherwise leave their final letter in the text.
std::size_t skip_designation(std::string_view s, std::size_t i) {
    while (i < s.size() && s[i] >= 0x20 && s[i] <= 0x2F) ++i;
    return i < s.size() ? i + 1 : i;
}

std::string strip_escape_sequences(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        std::size_t run = i;
        while (run < s.size() && s[run] != static_cast<char>(kEsc) && s[run] != static_cast<char>(kC1Lead)) ++run;
        out.append(s.data() + i, run - i);
        i = run;
        if (i >= s.size()) break;
        const auto c = static_cast<unsigned char>(s[i]);
        if (i + 1 >= s.size()) {  // a lone ESC or 0xC2 at the end stays
            out.push_back(s[i]);
            break;
        }
        const auto next = static_cast<unsigned char>(s[i + 1]);
        if (c == kEsc) {
            if (opens_string_after_esc(next)) i = skip_control_string(s, i + 2);
            else if (next == '[') i = skip_csi(s, i + 2);
            else if (next >= 0x20 && next <= 0x2F) i = skip_designation(s, i + 2);
            else i += 2;
        } else if (opens_string_c1(next)) {
            i = skip_control_string(s, i + 2);
        } else if (next == 0x9B) {
            i = skip_csi(s, i + 2);
        } else {
            out.push_back(s[i]);
            ++i;
        }
    }
    return out;
}

// Appends one line's visible text: lossy UTF-8, without C0 controls (but tab), DEL and C1 controls.
void append_visible(std::string& out, std::string_view line) {
    std::size_t i = 0;
    while (i < line.size()) {
        const auto c = static_cast<unsigned char>(line[i]);
        if (c < 0x80) {
            if ((c >= 0x20 && c != 0x7F) || c == '\t') out.push_back(static_cast<char>(c));
            ++i;
            continue;
        }
        const utf8::Decoded d = utf8::decode(line.substr(i));
        if (!d.valid) {
            utf8::append(out, utf8::kReplacement);
        } else if (d.scalar > 0x9F) {
            out.append(line.data() + i, d.length);
        }
        i += d.length;
    }
}

}  // namespace sanitize_detail

std::string sanitize_output(std::string_view text) {
    if (text.empty()) return {};
    const std::string bytes = sanitize_detail::strip_escape_sequences(text);
    const std::string_view all(bytes);
    std::string out;
    out.reserve(all.size());
    std::size_t start = 0;
    while (true) {
        const std::size_t newline = all.find('\n', start);
        std::string_view line = all.substr(start, newline == std::string_view::npos ? std::string_view::npos : newline - start);
        while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        const std::size_t last_cr = line.rfind('\r');
        if (last_cr != std::string_view::npos) line.remove_prefix(last_cr + 1);
        sanitize_detail::append_visible(out, line);
        if (newline == std::string_view::npos) break;
        out.push_back('\n');
        start = newline + 1;
    }
    return out;
}

}  // namespace quorvel::capabilities::shell::background
