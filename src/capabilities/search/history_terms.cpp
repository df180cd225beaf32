/*
 * Turns a free-text query into search terms and counts how often a term occurs in a text.
 * tokenize_query lower-cases the query, cuts it at white space and passes each piece to
 * piece_terms, which keeps an ASCII piece whole and splits any other into CJK and non-CJK runs;
 * cjk_run_terms then cuts a CJK run into character pairs. Matching compares bytes, so the searched
 * text must be lower-cased the way the query was.
 */
#include "capabilities/search/history_terms.hpp"

#include <unicode/uchar.h>

#include <algorithm>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "config/unicode_case.hpp"

namespace quorvel::capabilities::search {

namespace {

constexpr std::u32string_view kTermAffixes[] = {U"关于", U"以及"};

// Each step drops the bytes that decode consumed, so the loop ends only because that length is at
// least one.
std::u32string decode_scalars(std::string_view text) {
    std::u32string out;
    while (!text.empty()) {
        const utf8::Decoded d = utf8::decode(text);
        out.push_back(d.scalar);
        text.remove_prefix(d.length);
    }
    return out;
}

std::string encode_scalars(std::u32string_view scalars) {
    std::string out;
    for (char32_t c : scalars) utf8::append(out, c);
    return out;
}

// Affixes and stop characters peeled from both ends until nothing changes.
std::u32string_view strip_cjk_run(std::u32string_view run) {
    // Taking one item off can expose another, hence the repeated passes; each pass that changes
    // something shortens the run, so the loop ends. "关于配置的" loses "关于" at the front and "的" at the
    // back and leaves "配置". The result may be empty.
    for (bool changed = true; changed;) {
        changed = false;
        for (std::u32string_view affix : kTermAffixes)
            if (run.starts_with(affix)) {
                run.remove_prefix(affix.size());
                changed = true;
                break;
            }
        for (std::u32string_view affix : kTermAffixes)
            if (run.ends_with(affix)) {
                run.remove_suffix(affix.size());
                changed = true;
                break;
            }
        if (!run.empty() && is_stop_char(run.front())) {
            run.remove_prefix(1);
            changed = true;
        }
        if (!run.empty() && is_stop_char(run.back())) {
            run.remove_suffix(1);
            changed = true;
        }
    }
    return run;
}

void cjk_run_terms(std::u32string_view run, std::vector<std::string>& out) {
    if (run.size() == 1) {
        if (!is_stop_char(run[0])) out.push_back(encode_scalars(run));
        return;
    }
    const std::u32string_view left = strip_cjk_run(run);
    if (left.empty()) return;
    // A single character left after stripping would match too widely, so the pairs come from the
    // unstripped run: "的书" strips to "书" but yields "的书".
    const std::u32string_view candidate = left.size() == 1 ? run : left;
    if (candidate.size() == 1) {
        out.push_back(encode_scalars(candidate));
        return;
    }
    // Neighbouring pairs share a character: "数据库" gives "数据" and "据库".
    for (std::size_t i = 0; i + 1 < candidate.size(); ++i) out.push_back(encode_scalars(candidate.substr(i, 2)));
}

// Letters and digits by their Unicode properties: the vowel signs of Indic scripts are marks by
// category but part of the word, and dropping them would leave a term the text never holds.
bool is_term_char(char32_t c) {
    const auto code = static_cast<UChar32>(c);
    if (u_hasBinaryProperty(code, UCHAR_ALPHABETIC)) return true;
    const std::int8_t type = u_charType(code);
    return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

void piece_terms(std::string_view piece, std::vector<std::string>& out) {
    // Punctuation inside an ASCII piece survives, so "foo.cpp" is one term.
    if (std::all_of(piece.begin(), piece.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        out.emplace_back(piece);
        return;
    }
    std::u32string kept;
    // Filtering comes before the runs are cut, so characters on either side of a dropped one
    // become neighbours.
    for (char32_t c : decode_scalars(piece))
        if (is_term_char(c)) kept.push_back(c);
    std::size_t start = 0;
    while (start < kept.size()) {
        const bool cjk = is_cjk(kept[start]);
        std::size_t end = start + 1;
        while (end < kept.size() && is_cjk(kept[end]) == cjk) ++end;
        const std::u32string_view run = std::u32string_view(kept).substr(start, end - start);
        if (cjk) cjk_run_terms(run, out);
        else out.push_back(encode_scalars(run));
        start = end;
    }
}

}  // namespace

// Han, kana and Hangul blocks, both bounds of each range included.
bool is_cjk(char32_t c) {
    return (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x20000 && c <= 0x2EBEF) ||
           (c >= 0x2F800 && c <= 0x2FA1F) || (c >= 0x3040 && c <= 0x30FF) || (c >= 0x31F0 && c <= 0x31FF) ||
           (c >= 0x1100 && c <= 0x11FF) || (c >= 0xAC00 && c <= 0xD7AF);
}

// Stop characters count only at the ends of a run or alone; inside one they stay, so "数据和文件" still
// gives "据和" and "和文".
bool is_stop_char(char32_t c) {
    return c == 0x4E0E || c == 0x4E86 || c == 0x53CA || c == 0x548C || c == 0x6216 || c == 0x7684;
}

std::vector<std::string> tokenize_query(std::string_view query) {
    const std::string lowered = config::unicode_lower(query);
    std::vector<std::string> produced;
    std::string_view rest = lowered;
    while (!rest.empty()) {
        // Split at any Unicode white space.
        std::size_t end = 0;
        while (end < rest.size()) {
            const utf8::Decoded d = utf8::decode(rest.substr(end));
            if (text::is_unicode_space(d.scalar)) break;
            end += d.length;
        }
        if (end > 0) piece_terms(rest.substr(0, end), produced);
        rest.remove_prefix(end);
        // White space may take several bytes in UTF-8, so the whole scalar is removed.
        if (!rest.empty()) rest.remove_prefix(utf8::decode(rest).length);
    }
    std::vector<std::string> terms;
    // A linear search keeps the order of first production, which a set would lose.
    for (std::string& term : produced)
        if (!term.empty() && std::find(terms.begin(), terms.end(), term) == terms.end()) terms.push_back(std::move(term));
    return terms;
}

std::size_t count_occurrences(std::string_view text, std::string_view term) {
    if (term.empty()) return 0;
    std::size_t count = 0;
    // Resuming after the whole match makes "aa" count once in "aaa".
    for (std::size_t at = text.find(term); at != std::string_view::npos; at = text.find(term, at + term.size())) ++count;
    return count;
}

std::string one_line(std::string_view text, std::size_t count) {
    std::string flat(text);
    std::replace(flat.begin(), flat.end(), '\n', ' ');
    // The "…" comes on top of `count`: "abcdef" cut to 3 gives "abc…", four characters.
    if (utf8::scalar_count(flat) <= count) return flat;
    return std::string(utf8::truncate_scalars(flat, count)) + "…";
}

}  // namespace quorvel::capabilities::search
