// Trimming, ASCII case and near-miss name matching.
#include "base/text.hpp"

#include <algorithm>
#include <vector>

#include "base/utf8.hpp"

namespace quorvel::text {

// Trims, folds and compares text without any locale. The Unicode trims decode one character at a
// time and test it here; they return views into the caller's text, which must outlive them. Case
// folding changes ASCII letters only and leaves UTF-8 sequences intact. closest_name folds the key
// and each name, measures them with edit_distance and keeps a nearest name only if it is unique.
bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

std::string_view trim_start(std::string_view text) {
    while (!text.empty()) {
        const auto d = utf8::decode(text);
        if (!d.valid || !is_unicode_space(d.scalar)) break;
        text.remove_prefix(d.length);
    }
    return text;
}

std::string_view trim_end(std::string_view text) {
    // Forward, remembering where the last character that is not white space ends, so that a
    // sequence is only ever decoded from its first byte.
    std::size_t end = 0, at = 0;
    while (at < text.size()) {
        const auto d = utf8::decode(text.substr(at));
        at += d.length;
        // An invalid byte counts as content, so it is kept along with any white space before it.
        // If nothing but white space is found, end stays 0 and the result is empty.
        if (!d.valid || !is_unicode_space(d.scalar)) end = at;
    }
    return text.substr(0, end);
}

std::string_view trim(std::string_view text) { return trim_end(trim_start(text)); }

std::string_view trim_ascii(std::string_view text) {
    constexpr std::string_view kSpace = " \t\n\r\f\v";
    const std::size_t first = text.find_first_not_of(kSpace);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

bool is_blank(std::string_view text) { return trim(text).empty(); }

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    if (from.empty()) return text;
    // The search resumes after the inserted text, so it ends even when `to` contains `from`: "aa"
    // with "a" replaced by "aa" matches at 0, then at 2, and gives "aaaa".
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return (x >= 'A' && x <= 'Z' ? x - 'A' + 'a' : x) == (y >= 'A' && y <= 'Z' ? y - 'A' + 'a' : y);
           });
}

std::size_t edit_distance(std::string_view a, std::string_view b) {
    const std::size_t n = a.size(), m = b.size();
    // d[i][j] is the distance between the first i bytes of a and the first j of b. Bytes are
    // compared, so one non-ASCII character can cost several edits.
    std::vector<std::vector<std::size_t>> d(n + 1, std::vector<std::size_t>(m + 1));
    for (std::size_t i = 0; i <= n; ++i) d[i][0] = i;
    for (std::size_t j = 0; j <= m; ++j) d[0][j] = j;
    for (std::size_t i = 1; i <= n; ++i) {
        for (std::size_t j = 1; j <= m; ++j) {
            const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
            // A swap of neighbours costs one edit instead of two substitutions: "ab" to "ba" takes
            // d[0][0] + 1 = 1.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    }
    return d[n][m];
}

namespace {

std::string folded_name(std::string_view text) {
    std::string out = ascii_lower(text);
    std::replace(out.begin(), out.end(), '-', '_');
    return out;
}

}  // namespace

std::optional<std::string_view> closest_name(std::span<const std::string_view> names, std::string_view key) {
    // Keys longer than this are no typo of any name.
    if (key.size() > 64) return std::nullopt;
    const std::string wanted = folded_name(key);
    const std::size_t limit = wanted.size() <= 3 ? 1 : 2;
    std::optional<std::string_view> best;
    // Starting one past the limit means only a distance within it can set best. A name at exactly
    // limit + 1 merely sets tied, which the next closer name clears.
    std::size_t best_distance = limit + 1;
    bool tied = false;
    for (std::string_view name : names) {
        const std::size_t distance = edit_distance(wanted, folded_name(name));
        if (distance < best_distance) {
            best = name;
            best_distance = distance;
            tied = false;
        } else if (distance == best_distance) {
            // Names that fold alike, such as "a-b" and "a_b", tie as well, even at distance 0.
            tied = true;
        }
    }
    if (!best || tied) return std::nullopt;
    return best;
}

}  // namespace quorvel::text
