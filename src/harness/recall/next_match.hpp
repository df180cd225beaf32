// The `recall` row's scan: the next remembered text that mentions any of the query terms.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quorvel::harness::recall {

struct RecallMatch {
    std::string_view text;         // the candidate, from the caller's storage
    std::size_t terms_found = 0;   // how many of the terms occur in it
    std::size_t occurrences = 0;   // non-overlapping occurrences of all terms together
    std::size_t chars = 0;         // the text's length in characters
};

// Walks `remaining` (advancing it) to the first candidate in which at least one term occurs.
// Matching is byte-exact; an empty term matches nothing.
std::optional<RecallMatch> next_match(std::span<const std::string>& remaining, std::span<const std::string> terms);

}  // namespace quorvel::harness::recall
