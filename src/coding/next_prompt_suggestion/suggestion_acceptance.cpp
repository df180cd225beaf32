// Acceptance of a suggestion answer: record look-alikes, layout characters, length, refusals,
// punctuation, assistant phrasing and over-long ASCII sentences are all turned away.
#include "coding/next_prompt_suggestion/suggestion_acceptance.hpp"

#include <array>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "config/unicode_case.hpp"

namespace quorvel::coding::next_prompt_suggestion {

namespace suggestion_acceptance_detail {

bool in_narrow_quotes(char32_t c) { return c == U'"' || c == U'\'' || c == U'\u201C' || c == U'\u201D'; }
bool in_quotes(char32_t c) { return in_narrow_quotes(c) || c == U'`'; }

std::u32string scalars_of(std::string_view text) {
    std::u32string out;
    for (std::size_t at = 0; at < text.size();) {
        const utf8::Decoded d = utf8::decode(text.substr(at));
        out.push_back(d.scalar);
        at += d.length;
    }
    return out;
}

std::string utf8_of(std::u32string_view scalars) {
    std::string out;
    for (char32_t c : scalars) utf8::append(out, c);
    return out;
}

std::u32string_view trim(std::u32string_view s) {
    while (!s.empty() && text::is_unicode_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && text::is_unicode_space(s.back())) s.remove_suffix(1);
    return s;
}

std::u32string_view trim_start(std::u32string_view s) {
    while (!s.empty() && text::is_unicode_space(s.front())) s.remove_prefix(1);
    return s;
}

template <typename Pred>
std::u32string_view strip(std::u32string_view s, Pred in_set) {
    while (!s.empty() && in_set(s.front())) s.remove_prefix(1);
    while (!s.empty() && in_set(s.back())) s.remove_suffix(1);
    return s;
}

bool ascii_starts_with_ci(std::u32string_view s, std::u32string_view prefix) {
    if (s.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char32_t c = s[i];
        if (c >= U'A' && c <= U'Z') c = c - U'A' + U'a';
        if (c != prefix[i]) return false;
    }
    return true;
}

bool starts_with_any(std::string_view lower, auto const& prefixes) {
    for (std::string_view p : prefixes)
        if (lower.starts_with(p)) return true;
    return false;
}

constexpr std::array<std::string_view, 3> kNoneAnswers = {"<none>", "none", "no suggestion"};
constexpr std::array<std::string_view, 2> kLabelPrefixes = {"suggestion:", "next prompt:"};
constexpr std::array<std::string_view, 7> kAssistantPrefixes = {"thanks", "thank you", "looks good", "let me",
                                                                "i'll",   "i will",    "here's"};

bool forbidden_mark(char32_t c) {
    return c == U'!' || c == U'#' || c == U'*' || c == U'?' || c == U'`' || c == U'\uFF01' || c == U'\uFF1F';
}
bool forbidden_ending(char32_t c) { return c == U'.' || c == U'\u3002' || c == U';' || c == U'\uFF1B'; }

bool too_many_ascii_words(std::u32string_view s) {
    std::size_t words = 0;
    bool in_word = false;
    for (char32_t c : s) {
        if (c > 0x7F) return false;
        const bool space = c == U' ' || c == U'\t' || c == U'\n' || c == U'\r' || c == U'\f' || c == U'\v';
        if (!space && !in_word) ++words;
        in_word = !space;
    }
    return words > kAsciiWordLimit;
}

}  // namespace suggestion_acceptance_detail

bool looks_like_record(std::string_view text) {
    namespace d = suggestion_acceptance_detail;
    const std::u32string all = d::scalars_of(text);
    std::u32string_view s = d::trim(d::strip(d::trim(all), d::in_narrow_quotes));
    if (s.starts_with(U"```")) {
        s = d::trim_start(s.substr(3));
        for (std::u32string_view tag : {std::u32string_view(U"jsonl"), std::u32string_view(U"json"),
                                        std::u32string_view(U"ndjson")}) {
            if (d::ascii_starts_with_ci(s, tag)) {
                s = d::trim_start(s.substr(tag.size()));
                break;
            }
        }
    }
    s = d::trim_start(d::strip(s, d::in_quotes));
    return !s.empty() && (s.front() == U'{' || s.front() == U'[');
}

std::optional<std::string> accepted_suggestion(std::string_view answer) {
    namespace d = suggestion_acceptance_detail;
    if (looks_like_record(answer)) return std::nullopt;
    if (answer.find_first_of("\t\n\r") != std::string_view::npos) return std::nullopt;

    std::u32string collapsed;
    bool pending_space = false;
    for (char32_t c : d::scalars_of(answer)) {
        if (text::is_unicode_space(c)) {
            pending_space = !collapsed.empty();
            continue;
        }
        if (pending_space) collapsed.push_back(U' ');
        pending_space = false;
        collapsed.push_back(c);
    }
    const std::u32string_view s = d::trim(d::strip(d::trim(collapsed), d::in_quotes));
    if (s.size() < kSuggestionMinChars || s.size() > kSuggestionMaxChars) return std::nullopt;
    const std::string suggestion = d::utf8_of(s);
    const std::string lower = config::unicode_lower(suggestion);
    for (std::string_view none : d::kNoneAnswers)
        if (lower == none) return std::nullopt;
    for (char32_t c : s)
        if (d::forbidden_mark(c)) return std::nullopt;
    if (d::forbidden_ending(s.back())) return std::nullopt;
    if (d::starts_with_any(lower, d::kLabelPrefixes) || d::starts_with_any(lower, d::kAssistantPrefixes))
        return std::nullopt;
    if (d::too_many_ascii_words(s)) return std::nullopt;
    return suggestion;
}

}  // namespace quorvel::coding::next_prompt_suggestion
