// Cleaning and judging prompts for the automatic skill selection.
#include "harness/skills/auto_load/prompt.hpp"

#include <algorithm>

#include <unicode/uchar.h>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "config/unicode_case.hpp"
#include "harness/skills/auto_load/phrases.hpp"

namespace quorvel::harness::skills::auto_load {

namespace prompt_detail {

bool is_alphanumeric(char32_t c) {
    // ASCII is settled without the ICU property lookups below.
    if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    const auto code = static_cast<UChar32>(c);
    // Ideographs have the Alphabetic property, so a Chinese character counts as a letter here,
    // both before an apostrophe and before an intent word.
    if (u_hasBinaryProperty(code, UCHAR_ALPHABETIC)) return true;
    const auto type = u_charType(code);
    // Number categories beyond plain digits count too, such as the superscript two.
    return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// The closing quote of an opening one, or 0 when `c` opens nothing here.
char32_t closer_of(char32_t c, char32_t before) {
    switch (c) {
    case U'"': return U'"';
    case U'`': return U'`';
    // After a letter or digit this is an apostrophe, not an opening quote: in "don't" the
    // character before it is n, so the word stays whole and the opt-out phrase containing it can
    // still match.
    case U'\'': return is_alphanumeric(before) ? 0 : U'\'';
    case U'\u2018': return U'\u2019';
    case U'\u201C': return U'\u201D';
    default: return 0;
    }
}

// The line without its quotations; an unclosed one drops the rest of the line.
std::string unquoted(std::string_view line) {
    std::string kept;
    char32_t before = 0;
    char32_t closer = 0;
    while (!line.empty()) {
        const utf8::Decoded d = utf8::decode(line);
        const std::string_view bytes = line.substr(0, d.length);
        line.remove_prefix(d.length);
        // Inside a quotation only its own closer matters. This test must come before the search
        // for an opener, because a straight quote or backtick is its own closer and would
        // otherwise open a new quotation.
        if (closer != 0) {
            if (d.scalar == closer) closer = 0;
        } else if (char32_t close = closer_of(d.scalar, before); close != 0) {
            closer = close;
        } else {
            kept.append(bytes);
        }
        // Updated for dropped characters as well, so the apostrophe rule looks at the real
        // neighbour in the line and not at the last character kept.
        before = d.scalar;
    }
    return kept;
}

template <typename Table>
bool contains_any(std::string_view text, const Table& table) {
    return std::any_of(table.begin(), table.end(),
                       [&](std::string_view phrase) { return text.find(phrase) != std::string_view::npos; });
}

template <typename Table>
bool starts_with_any(std::string_view text, const Table& table) {
    return std::any_of(table.begin(), table.end(), [&](std::string_view phrase) { return text.starts_with(phrase); });
}

bool is_word_char_before(std::string_view text, std::size_t at) {
    // At the very start of the text there is nothing to continue, so a word there counts.
    if (at == 0) return false;
    // Step back to the start of the character that ends right before `at`.
    std::size_t start = at - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    const char32_t c = utf8::decode(text.substr(start, at - start)).scalar;
    return c == U'_' || is_alphanumeric(c);
}

bool is_ascii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// An ASCII intent word counts only where it does not continue a word ("prefix " is no "fix ").
bool has_intent_word(std::string_view text) {
    for (std::string_view word : phrases::kIntentWords) {
        const bool ascii = is_ascii(word);
        // A rejected hit does not end the search: in "prefix fix it" the first "fix " follows an e
        // and is passed over, and the second follows a space and counts.
        for (std::size_t at = text.find(word); at != std::string_view::npos; at = text.find(word, at + 1))
            if (!ascii || !is_word_char_before(text, at)) return true;
    }
    return false;
}

std::string_view without_courtesy(std::string_view text) {
    text = quorvel::text::trim_start(text);
    // One pass in table order, with each later prefix tried on what the earlier ones left: "please
    // can you fix it" becomes "fix it", while "can you please fix it" keeps "please fix it"
    // because "please " has already had its turn.
    for (std::string_view prefix : phrases::kCourtesyPrefixes)
        if (text.starts_with(prefix)) text = quorvel::text::trim_start(text.substr(prefix.size()));
    return text;
}

bool opens_simple_task(std::string_view rest) {
    for (std::string_view opening : phrases::kSimpleOpenings) {
        if (!rest.starts_with(opening)) continue;
        const std::string_view after = rest.substr(opening.size());
        // An opening followed by either word for "after" only tells when something happened, as in
        // "重命名后报错", so it does not make the prompt a simple task by itself.
        if (!after.starts_with("后") && !after.starts_with("之后")) return true;
    }
    return false;
}

}  // namespace prompt_detail

std::string_view reason_code(Reason reason) {
    switch (reason) {
    case Reason::ExplicitSkill: return "explicit_skill";
    case Reason::PromptBudget: return "prompt_budget";
    case Reason::UserOptOut: return "user_opt_out";
    case Reason::SimpleTask: return "simple_task";
    case Reason::NoConfidentMatch: return "no_confident_match";
    case Reason::NoEligibleSkill: return "no_eligible_skill";
    case Reason::AmbiguousSkills: return "ambiguous_skills";
    case Reason::DynamicShell: return "dynamic_shell";
    case Reason::ArgumentsRequired: return "arguments_required";
    case Reason::BodyBudget: return "body_budget";
    case Reason::ContextBudget: return "context_budget";
    case Reason::AlreadyLoaded: return "already_loaded";
    case Reason::DebuggingTask: return "debugging_task";
    }
    return "debugging_task";
}

// Keeps what the person wrote in their own words: fenced blocks, lines starting with ">" and
// quotations go, so a pasted log or quoted phrase cannot trigger the phrase tables. The result is
// lower-cased, as the English entries in those tables are.
std::string clean_prompt(std::string_view text) {
    std::string cleaned;
    std::string_view fence;  // the three characters that close the open fenced block
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        const std::string_view raw = text.substr(0, end);
        // The npos test is needed for the loop to end: npos + 1 wraps to 0 and would yield the
        // same text again.
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        const std::string_view line = quorvel::text::trim(raw);
        if (!fence.empty()) {
            // A line that begins with the same three characters closes the block, whatever follows
            // them, and is dropped as well. A "~~~" line inside a backtick block does not close
            // it, and an unclosed block drops the rest of the prompt.
            if (line.starts_with(fence)) fence = {};
        } else if (line.starts_with("```") || line.starts_with("~~~")) {
            fence = line.substr(0, 3);
        } else if (!line.starts_with(">")) {
            cleaned += prompt_detail::unquoted(line);
            // The newline keeps a phrase from matching across two lines. Quotation state also
            // starts afresh on each line.
            cleaned += '\n';
        }
    }
    // One pass over what is kept; most prompts need no Unicode tables for it.
    return prompt_detail::is_ascii(cleaned) ? quorvel::text::ascii_lower(cleaned) : config::unicode_lower(cleaned);
}

// Expects text from clean_prompt. The first matching rule decides, so the order of the tests is
// part of the result; no reason returned means the prompt reads like a debugging request.
std::optional<Reason> judge_prompt(std::string_view cleaned) {
    using namespace prompt_detail;
    if (contains_any(cleaned, phrases::kOptOut)) return Reason::UserOptOut;
    const std::string_view rest = without_courtesy(cleaned);
    if (opens_simple_task(rest)) return Reason::SimpleTask;
    // "debug " counts as intent only at the start of the prompt, after courtesy prefixes, unlike
    // the intent words, which may stand anywhere.
    const bool intent = has_intent_word(cleaned) || rest.starts_with("debug ");
    // Tested regardless of intent: "fix typo in error text" has an intent word and a bug word, yet
    // is a simple task.
    if (contains_any(cleaned, phrases::kDocumentationOnly)) return Reason::SimpleTask;
    // Intent overrides these words: "重命名后报错,请修复" passes this line because of "修复", and then its
    // "报错" makes it confident.
    if (!intent && contains_any(cleaned, phrases::kSimpleWords)) return Reason::SimpleTask;
    // Failure evidence is enough alone, but a bug word needs intent or a help question: "why does
    // it crash" is confident, a bare "crash" is not.
    const bool confident = contains_any(cleaned, phrases::kFailureEvidence) ||
                           (contains_any(cleaned, phrases::kBugWords) &&
                            (intent || contains_any(cleaned, phrases::kHelpQuestions)));
    if (!confident) return Reason::NoConfidentMatch;
    return std::nullopt;
}

std::size_t context_budget(std::optional<std::uint32_t> window) {
    // An unknown window and a window of zero are treated alike and get a fixed budget.
    if (!window || *window == 0) return 8192;
    // An eighth of the window, rounded down and capped by the body limit: a window of 32000 gives
    // 4000 unless the limit is lower.
    return std::min<std::size_t>(*window / 8, kRenderedBodyLimit);
}

namespace prompt_detail {
// Written by injection_text and recognised by is_auto_loaded. Changing it means that texts
// injected with the old wording are no longer recognised.
constexpr std::string_view kInjectionOpening = "Automatically loaded static skill: ";
}  // namespace prompt_detail

bool is_auto_loaded(std::string_view injected_text) {
    return injected_text.starts_with(prompt_detail::kInjectionOpening);
}

std::string injection_text(std::string_view skill_name, std::string_view rendered_body) {
    std::string text(prompt_detail::kInjectionOpening);
    text += skill_name;
    text += ". Follow its workflow for this task; it grants no tool permissions.\n\n";
    text += rendered_body;
    return text;
}

}  // namespace quorvel::harness::skills::auto_load
