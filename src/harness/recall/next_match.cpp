// Counting query terms in remembered texts.
#include "harness/recall/next_match.hpp"

#include "base/utf8.hpp"

namespace quorvel::harness::recall {

namespace {

// Scans remembered texts for query terms, one text at a time. Each call takes texts off the front
// of the caller's span until one matches, so calling again with the same span resumes after the
// last match. The counting helper needs a nonempty term, which the scan ensures.
std::size_t term_occurrences(std::string_view text, std::string_view term) {
    std::size_t count = 0;
    // Stepping by the term's length avoids overlaps: "aa" in "aaaa" counts 2, not 3.
    for (std::size_t at = text.find(term); at != std::string_view::npos; at = text.find(term, at + term.size()))
        ++count;
    return count;
}

}  // namespace

std::optional<RecallMatch> next_match(std::span<const std::string>& remaining, std::span<const std::string> terms) {
    while (!remaining.empty()) {
        const std::string& candidate = remaining.front();
        remaining = remaining.subspan(1);
        RecallMatch match{candidate, 0, 0, 0};
        for (const std::string& term : terms) {
            // An empty term would "occur" between every two characters of every text.
            if (term.empty()) continue;
            if (const std::size_t n = term_occurrences(candidate, term); n > 0) {
                ++match.terms_found;
                match.occurrences += n;
            }
        }
        if (match.terms_found == 0) continue;
        match.chars = utf8::scalar_count(candidate);
        return match;
    }
    return std::nullopt;
}

}  // namespace quorvel::harness::recall
