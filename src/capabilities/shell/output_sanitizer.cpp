// The sanitiser works in two passes: escape sequences are cut from the raw bytes, then each line
// keeps what follows its last carriage return and loses its control characters.
#include "capabilities/shell/output_sanitizer.hpp"

#include <algorithm>
#include <cstring>
#include <optional>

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

// Output written through a cursor into a buffer sized up front: the text is mostly short runs
// between sequences. Writing into the buffer being read is allowed while the cursor stays behind
// the reading position.
class ByteSink {
public:
    explicit ByteSink(std::size_t capacity) { buffer_.resize(capacity); }
    explicit ByteSink(std::string&& adopted) : buffer_(std::move(adopted)) {}
    const std::string& buffer() const { return buffer_; }

    void put(const char* bytes, std::size_t n) {
        if (size_ + n > buffer_.size()) buffer_.resize(std::max(buffer_.size() * 2, size_ + n));
        char* at = buffer_.data() + size_;
        if (n <= 32) {
            for (std::size_t k = 0; k < n; ++k) at[k] = bytes[k];
        } else {
            std::memmove(at, bytes, n);
        }
        size_ += n;
    }
    void put(char byte) { put(&byte, 1); }
    std::string take() && {
        buffer_.resize(size_);
        return std::move(buffer_);
    }

private:
    std::string buffer_;
    std::size_t size_ = 0;
};

std::string strip_escape_sequences(std::string_view s) {
    ByteSink out(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        std::size_t run = i;
        while (run < s.size() && s[run] != static_cast<char>(kEsc) && s[run] != static_cast<char>(kC1Lead)) ++run;
        out.put(s.data() + i, run - i);
        i = run;
        if (i >= s.size()) break;
        const auto c = static_cast<unsigned char>(s[i]);
        if (i + 1 >= s.size()) {  // a lone ESC or 0xC2 at the end stays
            out.put(s[i]);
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
            out.put(s[i]);
            ++i;
        }
    }
    return std::move(out).take();
}

// Puts one line's visible text: lossy UTF-8, without C0 controls (but tab), DEL and C1 controls.
void put_visible(ByteSink& out, std::string_view line) {
    std::size_t i = 0;
    while (i < line.size()) {
        std::size_t run = i;
        while (run < line.size() && ((line[run] >= 0x20 && line[run] < 0x7F) || line[run] == '\t')) ++run;
        out.put(line.data() + i, run - i);
        i = run;
        if (i >= line.size()) break;
        if (static_cast<unsigned char>(line[i]) < 0x80) {  // a control character or DEL
            ++i;
            continue;
        }
        const utf8::Decoded d = utf8::decode(line.substr(i));
        if (!d.valid) {
            out.put("\xEF\xBF\xBD", 3);
        } else if (d.scalar > 0x9F) {
            out.put(line.data() + i, d.length);
        }
        i += d.length;
    }
}

}  // namespace sanitize_detail

std::string sanitize_output(std::string_view text) {
    if (text.empty()) return {};
    std::string bytes = sanitize_detail::strip_escape_sequences(text);
    // Valid UTF-8 only ever shrinks, so it is cleaned in place; replacement characters could grow it.
    const bool in_place = utf8::is_valid(bytes);
    std::optional<std::string> source;
    if (!in_place) source = std::move(bytes);
    sanitize_detail::ByteSink out = in_place ? sanitize_detail::ByteSink(std::move(bytes))
                                             : sanitize_detail::ByteSink(source->size());
    const std::string_view all = in_place ? std::string_view(out.buffer()) : std::string_view(*source);
    std::size_t start = 0;
    while (true) {
        const std::size_t newline = all.find('\n', start);
        std::string_view line = all.substr(start, newline == std::string_view::npos ? std::string_view::npos : newline - start);
        while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        const std::size_t last_cr = line.rfind('\r');
        if (last_cr != std::string_view::npos) line.remove_prefix(last_cr + 1);
        sanitize_detail::put_visible(out, line);
        if (newline == std::string_view::npos) break;
        out.put('\n');
        start = newline + 1;
    }
    return std::move(out).take();
}

}  // namespace quorvel::capabilities::shell::background
