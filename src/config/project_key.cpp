// The per-project storage key.
#include "config/project_key.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <cstdio>

#include "base/utf8.hpp"

namespace quorvel::config {
namespace {

std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

void sip_round(std::uint64_t& v0, std::uint64_t& v1, std::uint64_t& v2, std::uint64_t& v3) {
    v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
    v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
}

void append_u64(std::string& out, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

void append_name(std::string& out, std::string_view name) {
    append_u64(out, name.size());
    out.append(name);
}

bool is_sep(char c) { return c == '/' || c == '\\'; }

// The next component of `text` (up to a separator) and the rest after that separator.
std::pair<std::string_view, std::string_view> next_component(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && !is_sep(text[i])) ++i;
    if (i == text.size()) return {text, {}};
    return {text.substr(0, i), text.substr(i + 1)};
}

std::string lower_full(std::string_view text) {
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    u.toLower(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}

}  // namespace

std::uint64_t siphash13_zero_key(std::string_view bytes) {
    std::uint64_t v0 = 0x736f6d6570736575ULL, v1 = 0x646f72616e646f6dULL;
    std::uint64_t v2 = 0x6c7967656e657261ULL, v3 = 0x7465646279746573ULL;
    std::size_t full = bytes.size() / 8 * 8;
    auto load = [&](std::size_t at, std::size_t n) {
        std::uint64_t m = 0;
        for (std::size_t i = 0; i < n; ++i) m |= std::uint64_t(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
        return m;
    };
    for (std::size_t at = 0; at < full; at += 8) {
        std::uint64_t m = load(at, 8);
        v3 ^= m;
        sip_round(v0, v1, v2, v3);
        v0 ^= m;
    }
    std::uint64_t b = (std::uint64_t(bytes.size()) << 56) | load(full, bytes.size() - full);
    v3 ^= b;
    sip_round(v0, v1, v2, v3);
    v0 ^= b;
    v2 ^= 0xFF;
    for (int i = 0; i < 3; ++i) sip_round(v0, v1, v2, v3);
    return v0 ^ v1 ^ v2 ^ v3;
}

std::string project_key_stream(std::string_view t) {
    std::string m;
    std::size_t prefix_len = 0;
    if (t.size() >= 2 && is_sep(t[0]) && is_sep(t[1])) {
        std::string_view after = t.substr(2);
        if (after.size() >= 2 && after[0] == '.' && is_sep(after[1])) {
            auto [name, rest] = next_component(after.substr(2));
            append_u64(m, 3);
            append_name(m, name);
            prefix_len = 4 + name.size();
        } else {
            auto [server, rest] = next_component(after);
            auto [share, rest2] = next_component(rest);
            if (!server.empty() && !share.empty()) {
                append_u64(m, 4);
                append_name(m, server);
                append_name(m, share);
                prefix_len = 2 + server.size() + 1 + share.size();
            }
        }
    } else if (t.size() >= 2 && t[1] == ':' &&
               ((t[0] >= 'a' && t[0] <= 'z') || (t[0] >= 'A' && t[0] <= 'Z'))) {
        append_u64(m, 5);
        char letter = t[0];
        if (letter >= 'a' && letter <= 'z') letter = static_cast<char>(letter - 'a' + 'A');
        m.push_back(letter);
        prefix_len = 2;
    }

    std::string_view bytes = t.substr(prefix_len);
    std::uint64_t counter = 0;
    auto add = [&](std::string_view component) {
        m.append(component);
        counter = counter + component.size();
        counter = (counter >> 2) | (counter << 62);
    };
    std::size_t start = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (!is_sep(bytes[i])) continue;
        if (i > start) add(bytes.substr(start, i - start));
        start = i + 1;
        std::string_view tail = bytes.substr(start);
        if (tail == "." || (tail.size() >= 2 && tail[0] == '.' && is_sep(tail[1]))) start += 1;
    }
    if (start < bytes.size()) add(bytes.substr(start));
    append_u64(m, counter);
    return m;
}

std::string project_key(const std::filesystem::path& dir) {
    std::string text = utf8::decode_lossy(dir.native());
    for (char& c : text) {
        if (c == '\\') c = '/';
    }
    if (text.size() >= 2 && text.back() == '/') text.pop_back();
    std::string stream = project_key_stream(lower_full(text));
    char out[17];
    std::snprintf(out, sizeof out, "%016llx", static_cast<unsigned long long>(siphash13_zero_key(stream)));
    return out;
}

}  // namespace quorvel::config
