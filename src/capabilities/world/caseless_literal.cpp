// The caseless literal scan: 16 bytes at a time where SSE2 is there, one at a time otherwise.
#include "capabilities/world/caseless_literal.hpp"

#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quorvel::capabilities::world {

namespace {

// ASCII bytes from the most to the least common in source code and prose, letters folded; a byte
// not listed is rarer than all of them.
constexpr std::string_view kCaselessByteOrder =
    " et_siarnoc\nlpdfmu\t,h)(0gbx*yv;k1/:w-2=>.#3<548{}9&q6\"7z\\[+]'j|!@%`?~$^";

char caseless_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }
bool caseless_is_letter(char c) { return c >= 'a' && c <= 'z'; }

std::size_t caseless_rarity(char c) {
    const std::size_t at = kCaselessByteOrder.find(c);
    return at == std::string_view::npos ? kCaselessByteOrder.size() : at;
}

// Bytes a scan may look for: ASCII, and neither "k" nor "s", which non-ASCII characters also match.
bool caseless_scannable(char c) {
    return static_cast<unsigned char>(c) < 0x80 && c != 'k' && c != 's';
}

constexpr std::string_view kKelvinSign = "\xE2\x84\xAA";
constexpr std::string_view kLongS = "\xC5\xBF";

// The other spelling of a lowered letter in case-folded text, if it has one.
std::string_view caseless_other_form(char lower) {
    if (lower == 'k') return kKelvinSign;
    if (lower == 's') return kLongS;
    return {};
}

}  // namespace

std::optional<CaselessLiteral> CaselessLiteral::make(std::string_view literal) {
    if (literal.empty() || literal.find('\n') != std::string_view::npos) return std::nullopt;
    CaselessLiteral out;
    out.lower_.reserve(literal.size());
    for (char c : literal) {
        out.lower_ += caseless_lower(c);
        if (static_cast<unsigned char>(c) >= 0x80) out.ascii_ = false;
    }
    const std::string& l = out.lower_;
    // The rarest scannable byte, then the rarest other one in the same run of scannable bytes, so
    // that their distance in the text is fixed.
    std::optional<std::size_t> best;
    for (std::size_t i = 0; i < l.size(); ++i)
        if (caseless_scannable(l[i]) && (!best || caseless_rarity(l[i]) > caseless_rarity(l[*best]))) best = i;
    if (!best) return std::nullopt;
    std::size_t run_start = *best;
    std::size_t run_end = *best + 1;
    while (run_start > 0 && caseless_scannable(l[run_start - 1])) --run_start;
    while (run_end < l.size() && caseless_scannable(l[run_end])) ++run_end;
    std::optional<std::size_t> next;
    for (std::size_t i = run_start; i < run_end; ++i)
        if (i != *best && (!next || caseless_rarity(l[i]) > caseless_rarity(l[*next]))) next = i;
    out.first_ = next ? std::min(*best, *next) : *best;
    out.second_ = next ? std::max(*best, *next) : *best;
    // Every character of the literal takes at least one byte of the text.
    for (std::size_t i = 0; i < out.first_; ++i)
        if ((static_cast<unsigned char>(l[i]) & 0xC0) != 0x80) ++out.lead_;
    return out;
}

bool CaselessLiteral::matches_at(std::string_view text, std::size_t at, std::size_t from, Hit& hit) const {
    if (!ascii_) {
        hit = Hit{at, at, false};
        return true;
    }
    // Backwards from the first scanned byte, then forwards from it; each literal byte matches its
    // cases or its other form, which never overlap, so each step has one way to go.
    std::size_t start = at;
    for (std::size_t i = first_; i-- > 0;) {
        const char want = lower_[i];
        if (start > from && caseless_lower(text[start - 1]) == want) {
            --start;
            continue;
        }
        const std::string_view other = caseless_other_form(want);
        if (other.empty() || start < from + other.size() || text.substr(start - other.size(), other.size()) != other)
            return false;
        start -= other.size();
    }
    std::size_t end = at;
    for (std::size_t i = first_; i < lower_.size(); ++i) {
        const char want = lower_[i];
        if (end < text.size() && caseless_lower(text[end]) == want) {
            ++end;
            continue;
        }
        const std::string_view other = caseless_other_form(want);
        if (other.empty() || text.substr(end, other.size()) != other) return false;
        end += other.size();
    }
    hit = Hit{start, end, true};
    return true;
}

std::optional<CaselessLiteral::Hit> CaselessLiteral::find(std::string_view text, std::size_t from) const {
    const std::size_t gap = second_ - first_;
    const char want1 = lower_[first_];
    const char want2 = lower_[second_];
    // Or-ing in 0x20 maps an uppercase ASCII letter, and nothing else, onto its lowercase.
    const char fold1 = caseless_is_letter(want1) ? 0x20 : 0;
    const char fold2 = caseless_is_letter(want2) ? 0x20 : 0;
    const char* p = text.data();
    const std::size_t n = text.size();
    std::size_t i = from + lead_;
    Hit hit;
#if defined(__SSE2__)
    const __m128i w1 = _mm_set1_epi8(want1);
    const __m128i w2 = _mm_set1_epi8(want2);
    const __m128i f1 = _mm_set1_epi8(fold1);
    const __m128i f2 = _mm_set1_epi8(fold2);
    for (; i + gap + 16 <= n; i += 16) {
        const __m128i a = _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)), f1);
        const __m128i b = _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + gap)), f2);
        auto bits = static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, w1), _mm_cmpeq_epi8(b, w2))));
        while (bits) {
            const std::size_t at = i + static_cast<std::size_t>(__builtin_ctz(bits));
            bits &= bits - 1;
            if (matches_at(text, at, from, hit)) return hit;
        }
    }
#endif
    for (; i + gap < n; ++i) {
        if (static_cast<char>(p[i] | fold1) != want1 || static_cast<char>(p[i + gap] | fold2) != want2) continue;
        if (matches_at(text, i, from, hit)) return hit;
    }
    return std::nullopt;
}

}  // namespace quorvel::capabilities::world
