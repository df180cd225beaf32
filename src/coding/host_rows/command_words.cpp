// Splitting command arguments at white space.
#include "coding/host_rows/command_words.hpp"

#include "base/text.hpp"
#include "base/utf8.hpp"

namespace quorvel::coding::host_rows {

// The words are views into `text`, so its storage must outlive them. For " a  bc" a word opens at
// 1 and closes at 2, another opens at 4, and the end of the text closes it: "a", "bc".
std::vector<std::string_view> command_words(std::string_view text) {
    std::vector<std::string_view> words;
    std::size_t start = std::string_view::npos;
    std::size_t at = 0;
    while (at < text.size()) {
        const utf8::Decoded step = utf8::decode(text.substr(at));
        // A byte that does not decode counts as part of a word, so broken UTF-8 is kept and not
        // dropped.
        const bool space = step.valid && quorvel::text::is_unicode_space(step.scalar);
        if (space && start != std::string_view::npos) {
            words.push_back(text.substr(start, at - start));
            start = std::string_view::npos;
        } else if (!space && start == std::string_view::npos) {
            start = at;
        }
        at += step.length;
    }
    if (start != std::string_view::npos) words.push_back(text.substr(start));
    return words;
}

std::string joined_words(std::string_view text) {
    std::string out;
    for (std::string_view word : command_words(text)) {
        if (!out.empty()) out += ' ';
        out += word;
    }
    return out;
}

// Only the one space character is removed: "a  b" gives "a" and " b". A text ending in its first
// space gives an empty second part, which differs from having none.
std::pair<std::string_view, std::optional<std::string_view>> split_at_first_space(std::string_view text) {
    std::size_t at = 0;
    while (at < text.size()) {
        const utf8::Decoded step = utf8::decode(text.substr(at));
        if (step.valid && quorvel::text::is_unicode_space(step.scalar))
            return {text.substr(0, at), text.substr(at + step.length)};
        at += step.length;
    }
    return {text, std::nullopt};
}

}  // namespace quorvel::coding::host_rows
