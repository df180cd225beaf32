// The shell output decoder: each step either accepts its text or hands the bytes to the next.
#include "capabilities/shell/output_decoding.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "capabilities/charset/detect.hpp"
#include "capabilities/tools/text_encoding.hpp"

namespace quorvel::capabilities::shell::bash {

namespace output_decoding_detail {

// Strict decoding refuses unpaired surrogates; lenient decoding turns them (and an odd last
// byte) into U+FFFD.
std::optional<std::string> decode_utf16(std::string_view bytes, bool big_endian, bool strict) {
    std::string out;
    out.reserve(bytes.size());
    const auto unit_at = [&](std::size_t i) -> char16_t {
        const auto a = static_cast<unsigned char>(bytes[i]);
        const auto b = static_cast<unsigned char>(bytes[i + 1]);
        return static_cast<char16_t>(big_endian ? (a << 8) | b : (b << 8) | a);
    };
    const std::size_t units = bytes.size() / 2;
    for (std::size_t u = 0; u < units; ++u) {
        const char16_t unit = unit_at(u * 2);
        // A high surrogate followed by a low one forms a single character: D83D DE00 gives 0x10000
        // + (0x3D << 10) + 0x200 = 0x1F600. The extra step of `u` consumes the low half.
        if (unit >= 0xD800 && unit <= 0xDBFF && u + 1 < units) {
            const char16_t low = unit_at((u + 1) * 2);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                utf8::append(out, 0x10000 + ((char32_t(unit) - 0xD800) << 10) + (char32_t(low) - 0xDC00));
                ++u;
                continue;
            }
        }
        // Reached by a low surrogate with no high one before it, or a high one without its
        // partner. Just this unit is consumed, so the next is decoded on its own.
        if (unit >= 0xD800 && unit <= 0xDFFF) {
            if (strict) return std::nullopt;
            utf8::append(out, utf8::kReplacement);
            continue;
        }
        utf8::append(out, unit);
    }
    if (bytes.size() % 2 != 0) {
        if (strict) return std::nullopt;
        utf8::append(out, utf8::kReplacement);
    }
    return out;
}

// Controls other than white space (tab, line breaks, form feed, vertical tab, U+0085).
std::size_t control_count(std::string_view text, std::size_t& characters) {
    std::size_t controls = 0;
    characters = 0;
    for (std::size_t i = 0; i < text.size();) {
        const utf8::Decoded d = utf8::decode(text.substr(i));
        i += d.length;
        ++characters;
        const char32_t c = d.scalar;
        const bool control = c < 0x20 || (c >= 0x7F && c <= 0x9F);
        if (control && !quorvel::text::is_unicode_space(c)) ++controls;
    }
    return controls;
}

// Recognizes UTF-16 without a byte order mark by where its zero bytes fall: ASCII characters have
// a zero high byte, at odd offsets in little-endian and at even ones in big-endian. The guess must
// then survive strict decoding and a limit on control characters, otherwise the bytes go on to the
// next decoder.
std::optional<std::string> decode_unmarked_utf16(std::string_view bytes) {
    if (bytes.size() < 8 || bytes.size() % 2 != 0) return std::nullopt;
    std::size_t even = 0;
    std::size_t odd = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i)
        if (bytes[i] == '\0') ++(i % 2 == 0 ? even : odd);
    const std::size_t half = bytes.size() / 2;
    bool big_endian = false;
    // Zeros on one side must reach a fifth of the units and be at least three times those on the
    // other. With 20 bytes, so 10 units, 2 zeros at odd offsets and none at even ones are enough.
    // Text without zero bytes matches neither test.
    if (odd >= 3 * even && 5 * odd >= half) big_endian = false;
    else if (5 * even >= half && even >= 3 * odd) big_endian = true;
    else return std::nullopt;
    auto text = decode_utf16(bytes, big_endian, /*strict=*/true);
    if (!text) return std::nullopt;
    std::size_t characters = 0;
    const std::size_t controls = control_count(*text, characters);
    // Integer division: below 20 characters not one control is tolerated, and 45 characters allow
    // 2.
    if (controls > characters / 20) return std::nullopt;
    return text;
}

// Valid UTF-8 but for a sequence cut short at the very end.
bool only_fault_is_cut_tail(std::string_view bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        const utf8::Decoded d = utf8::decode(bytes.substr(i));
        if (!d.valid) {
            const auto lead = static_cast<unsigned char>(bytes[i]);
            // The first fault decides. It must reach the end of the bytes and start with a byte
            // that can open a multi-byte sequence, as in a final E4 BD that lacks its third byte.
            return i + d.length == bytes.size() && lead >= 0xC2 && lead <= 0xF4;
        }
        i += d.length;
    }
    return false;
}

// Null means there is no decoder for the code page, which includes the 0 that stands for an
// unknown locale; the caller then skips it.
const char* code_page_encoding(unsigned code_page) {
    switch (code_page) {
        case 932: return "Shift_JIS";
        case 936: return "GB18030";
        case 949: return "windows-949-2000";
        case 950: return "Big5";
        default: return nullptr;
    }
}

// A UTF-8 locale says nothing about which legacy encoding the bytes have, so all four candidates
// are tried, and their order matters because the first acceptable one wins. Any other locale tries
// its own code page alone.
std::optional<std::string> decode_with_code_pages(std::string_view bytes, unsigned code_page) {
    constexpr std::array<unsigned, 4> kUtf8Candidates = {936, 950, 932, 949};
    const std::array<unsigned, 1> single = {code_page};
    const auto candidates = code_page == kUtf8CodePage ? std::span<const unsigned>(kUtf8Candidates)
                                                       : std::span<const unsigned>(single);
    for (unsigned candidate : candidates) {
        const char* encoding = code_page_encoding(candidate);
        if (!encoding) continue;
        tools::text_encoding::DecodedText decoded = tools::text_encoding::decode_text(bytes, encoding);
        if (!decoded.malformed) return std::move(decoded.text);
        std::size_t characters = 0;
        std::size_t replacements = 0;
        for (std::size_t i = 0; i < decoded.text.size();) {
            const utf8::Decoded d = utf8::decode(std::string_view(decoded.text).substr(i));
            i += d.length;
            ++characters;
            if (d.scalar == utf8::kReplacement) ++replacements;
        }
        // Damaged text is still accepted while fewer than half of its characters are replacements:
        // 4 of 10 pass, 5 of 10 do not. This is decided per candidate, before the next one is
        // tried.
        if (2 * replacements < characters) return std::move(decoded.text);
    }
    return std::nullopt;
}

// The last step, so it has to return something: when there is no guess, or the guessed encoding
// does not fit the bytes, invalid sequences become replacement characters.
std::string decode_detected(std::string_view bytes) {
    const std::string guess = charset::detect_encoding(bytes);
    if (!guess.empty()) {
        tools::text_encoding::DecodedText decoded = tools::text_encoding::decode_text(bytes, guess.c_str());
        if (!decoded.malformed) return std::move(decoded.text);
    }
    return utf8::decode_lossy(bytes);
}

// Row type of both tables below; `name` is a normalized character set in the first and a whole
// locale name in the second.
struct LocaleCharset {
    std::string_view name;
    unsigned code_page;
};

// Character-set names compared upper-case without '-' and '_'.
constexpr std::array<LocaleCharset, 15> kLocaleCharsets = {{
    {"UTF8", kUtf8CodePage}, {"GB18030", 936}, {"GBK", 936}, {"GB2312", 936}, {"EUCCN", 936}, {"CP936", 936},
    {"BIG5", 950}, {"BIG5HKSCS", 950}, {"CP950", 950}, {"SJIS", 932}, {"SHIFTJIS", 932}, {"CP932", 932},
    {"EUCKR", 949}, {"CP949", 949}, {"UHC", 949},
}};

// The character set a locale without one names implies.
constexpr std::array<LocaleCharset, 5> kLocaleDefaults = {{
    {"zh_CN", 936}, {"zh_SG", 936}, {"zh_TW", 950}, {"zh_HK", 950}, {"ko_KR", 949},
}};

// Normalizes the name the way the table is written, so `Shift_JIS` becomes `SHIFTJIS` and finds
// 932. An unlisted name gives 0.
unsigned charset_code_page(std::string_view charset) {
    std::string key;
    for (char c : charset)
        if (c != '-' && c != '_') key.push_back(static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c));
    for (const LocaleCharset& entry : kLocaleCharsets)
        if (entry.name == key) return entry.code_page;
    return 0;
}

}  // namespace output_decoding_detail

unsigned locale_code_page(const EnvSnapshot& env) {
    std::string_view locale;
    // The first variable with a non-empty value decides, in the usual POSIX order of precedence;
    // an empty one counts as unset.
    for (std::string_view name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
        auto value = env.get(name);
        if (value && !value->empty()) {
            locale = *value;
            break;
        }
    }
    // Drops a modifier first, so `zh_CN.GBK@x` is looked up as `GBK`; without an "@" the whole
    // text is kept.
    locale = locale.substr(0, locale.find('@'));
    const std::size_t dot = locale.find('.');
    // A character set that is named settles the matter even if it is unknown: the result is then
    // 0, with no fallback to the language defaults.
    if (dot != std::string_view::npos) return output_decoding_detail::charset_code_page(locale.substr(dot + 1));
    for (const auto& entry : output_decoding_detail::kLocaleDefaults)
        if (entry.name == locale) return entry.code_page;
    return 0;
}

std::string decode_shell_output(std::string_view bytes) {
    // Worked out once, on the first call, so later changes to the environment have no effect on
    // decoding.
    static const unsigned code_page = locale_code_page(process_env());
    return decode_shell_output(bytes, code_page);
}

std::string decode_shell_output(std::string_view bytes, unsigned code_page) {
    using namespace output_decoding_detail;
    // Lenient decoding has no path that returns an empty optional, so the result can be
    // dereferenced directly. The mark itself is cut off and does not reach the text.
    if (bytes.starts_with("\xFF\xFE")) return *decode_utf16(bytes.substr(2), /*big_endian=*/false, /*strict=*/false);
    if (bytes.starts_with("\xFE\xFF")) return *decode_utf16(bytes.substr(2), /*big_endian=*/true, /*strict=*/false);
    // Has to come before the UTF-8 check: ASCII text in UTF-16 is also valid UTF-8, with a NUL
    // beside each letter, and would be returned undecoded.
    if (auto text = decode_unmarked_utf16(bytes)) return std::move(*text);
    if (utf8::is_valid(bytes)) return std::string(bytes);
    // Output cut in the middle of a character is still UTF-8; without this step the whole text
    // would be handed to the legacy code pages because of its last bytes.
    if (only_fault_is_cut_tail(bytes)) return utf8::decode_lossy(bytes);
    if (auto text = decode_with_code_pages(bytes, code_page)) return std::move(*text);
    return decode_detected(bytes);
}

}  // namespace quorvel::capabilities::shell::bash
