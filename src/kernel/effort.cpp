// Reasoning-effort words.
#include "kernel/effort.hpp"

#include "kernel/detail/text.hpp"

namespace quorvel::kernel {

// Drops leading white space, lower-cases the rest and returns the first level whose effort_word
// equals it. Trailing blanks stay in the word and take part in the comparison.
std::optional<ReasoningEffort> parse_effort_level(std::optional<std::string_view> text) {
    auto word = detail::ascii_lower(detail::trim_start_unicode(text.value_or("")));
    for (auto e : {ReasoningEffort::Low, ReasoningEffort::Medium, ReasoningEffort::High,
                   ReasoningEffort::XHigh, ReasoningEffort::Max}) {
        if (word == effort_word(e)) return e;
    }
    return std::nullopt;
}

}  // namespace quorvel::kernel
