// Similarity scores behind the parser's suggestions.
#include "cli/suggestions.hpp"

#include <algorithm>
#include <utility>

#include "base/utf8.hpp"

namespace quorvel::cli {

// Scores how alike two texts are and picks the candidates worth suggesting. similar scores each
// candidate with jaro_similarity, drops those at 0.7 or below and sorts the rest ascending, so the
// closest ends up last. Texts are compared as decoded scalars, not bytes, so a character of
// several bytes counts as one position.
double jaro_similarity(std::string_view a_text, std::string_view b_text) {
    auto scalars = [](std::string_view t) {
        std::vector<char32_t> out;
        while (!t.empty()) {
            utf8::Decoded d = utf8::decode(t);
            out.push_back(d.scalar);
            t.remove_prefix(d.length);
        }
        return out;
    };
    std::vector<char32_t> a = scalars(a_text);
    std::vector<char32_t> b = scalars(b_text);
    if (a.empty() && b.empty()) return 1.0;
    if (a.empty() || b.empty()) return 0.0;
    // Equal scalars match only within this distance: lengths 6 and 5 give 6 / 2 - 1 = 2. Two texts
    // of one scalar give 0, and the guard keeps the unsigned value from wrapping.
    std::size_t range = std::max(a.size(), b.size()) / 2;
    range = range > 0 ? range - 1 : 0;
    std::vector<bool> a_flags(a.size()), b_flags(b.size());
    std::size_t matches = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        std::size_t lo = i > range ? i - range : 0;
        std::size_t hi = std::min(b.size(), i + range + 1);
        for (std::size_t j = lo; j < hi; ++j) {
            if (a[i] == b[j] && !b_flags[j]) {
                a_flags[i] = b_flags[j] = true;
                ++matches;
                break;
            }
        }
    }
    if (matches == 0) return 0.0;
    // Pairs the matched scalars of both texts in order. "martha" and "marhta" have 6 matches with
    // 2 out of place, so 1 transposition and (1 + 1 + 5/6) / 3 = 0.944.
    std::size_t transpositions = 0;
    std::size_t j = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (!a_flags[i]) continue;
        while (!b_flags[j]) ++j;
        if (a[i] != b[j]) ++transpositions;
        ++j;
    }
    transpositions /= 2;
    double m = static_cast<double>(matches);
    return (m / static_cast<double>(a.size()) + m / static_cast<double>(b.size()) +
            (m - static_cast<double>(transpositions)) / m) /
           3.0;
}

std::vector<std::string> similar(std::string_view v, const std::vector<std::string>& candidates) {
    std::vector<std::pair<double, std::string>> scored;
    for (const std::string& c : candidates) {
        double s = jaro_similarity(v, c);
        if (s > 0.7) scored.emplace_back(s, c);
    }
    // Stable, so candidates with equal scores keep the order they came in.
    std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::string> out;
    for (auto& [score, name] : scored) out.push_back(std::move(name));
    return out;
}

}  // namespace quorvel::cli
