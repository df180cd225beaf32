// Reading QUORVEL_ settings from an environment snapshot.
#include "config/env_text.hpp"

#include "base/utf8.hpp"

namespace quorvel::config {
namespace {

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// Length of the UTF-8 sequence that ends at `end` (exclusive), at least one byte.
std::size_t last_char_length(std::string_view text, std::size_t end) {
    std::size_t start = end - 1;
    while (start > 0 && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
        --start;
    }
    return end - start;
}

}  // namespace

std::optional<std::string_view> env_text(const EnvSnapshot& env, std::string_view name) {
    auto value = env.get(name);
    if (!value || !utf8::is_valid(*value)) return std::nullopt;
    return value;
}

std::string_view trim_unicode(std::string_view text) {
    while (!text.empty()) {
        auto d = utf8::decode(text);
        if (!d.valid || !is_white_space(d.scalar)) break;
        text.remove_prefix(d.length);
    }
    while (!text.empty()) {
        std::size_t len = last_char_length(text, text.size());
        auto d = utf8::decode(text.substr(text.size() - len));
        if (!d.valid || d.length != len || !is_white_space(d.scalar)) break;
        text.remove_suffix(len);
    }
    return text;
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && ascii_lower(a) == ascii_lower(b);
}

std::optional<bool> switch_word(std::string_view text) {
    std::string word = ascii_lower(trim_unicode(text));
    if (word == "0" || word == "false" || word == "off") return false;
    if (word == "1" || word == "true" || word == "on") return true;
    return std::nullopt;
}

}  // namespace quorvel::config
