// Literal and regular-expression replacement over one file's text.
#include "capabilities/tools/search_replace_text.hpp"

#include <algorithm>
#include <cctype>
#include <map>
#include <vector>

#include <re2/re2.h>

#include "base/text.hpp"
#include "base/utf8.hpp"

namespace quorvel::capabilities::tools {

namespace detail {

// Counts from left to right and resumes after the whole hit, so "aa" occurs twice in "aaaa", not
// three times. `search` must not be empty: an empty one is found again at the same offset and the
// loop would not end.
std::uint64_t count_occurrences(std::string_view text, std::string_view search) {
    std::uint64_t count = 0;
    for (std::size_t at = text.find(search); at != std::string_view::npos; at = text.find(search, at + search.size()))
        ++count;
    return count;
}

std::string to_lf(std::string_view text) { return text::replace_all(std::string(text), "\r\n", "\n"); }
// Goes through LF first, since a "\r\n" already there would otherwise turn into "\r\r\n".
std::string to_crlf(std::string_view text) { return text::replace_all(to_lf(text), "\n", "\r\n"); }

bool is_group_name_char(char c) {
    const auto u = static_cast<unsigned char>(c);
    return std::isalnum(u) || c == '_';
}

// `replace` with the groups of one match expanded.
void expand_replacement(std::string& out, std::string_view replace, const std::vector<std::string_view>& groups,
                        const std::map<std::string, int>& names) {
    // Digits select a group by number, with 0 as the whole match; other text is looked up among
    // the named groups. An unknown name or a number out of range expands to nothing.
    auto group_text = [&](std::string_view name) -> std::string_view {
        int index = -1;
        if (!name.empty() && std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            // Nine digits fit an int; a longer number could make `std::stoi` throw.
            if (name.size() > 9) return {};
            index = std::stoi(std::string(name));
        } else if (auto it = names.find(std::string(name)); it != names.end()) {
            index = it->second;
        }
        if (index < 0 || static_cast<std::size_t>(index) >= groups.size()) return {};
        return groups[static_cast<std::size_t>(index)];
    };
    for (std::size_t i = 0; i < replace.size();) {
        if (replace[i] != '$' || i + 1 == replace.size()) {
            out += replace[i++];
            continue;
        }
        if (replace[i + 1] == '$') {
            out += '$';
            i += 2;
            continue;
        }
        if (replace[i + 1] == '{') {
            const std::size_t close = replace.find('}', i + 2);
            if (close != std::string_view::npos) {
                out += group_text(replace.substr(i + 2, close - i - 2));
                i = close + 1;
                continue;
            }
            // Without a closing brace only the `$` is copied here, and the `{` follows as ordinary
            // text.
            out += replace[i++];
            continue;
        }
        // The longest run of name characters is taken: `$1x` asks for a group called "1x", while
        // `${1}x` gives group 1 followed by an x.
        std::size_t end = i + 1;
        while (end < replace.size() && is_group_name_char(replace[end])) ++end;
        if (end == i + 1) {
            out += replace[i++];
            continue;
        }
        out += group_text(replace.substr(i + 1, end - i - 1));
        i = end;
    }
}

}  // namespace detail

std::optional<Replaced> replace_literal(std::string_view text, std::string_view search, std::string_view replace) {
    std::string search_text(search);
    std::string replace_text(replace);
    std::uint64_t count = detail::count_occurrences(text, search_text);
    // The search is tried as given first, and a hit then inserts `replace` with its own line
    // endings. Only without a hit are both adapted: "a\nb" misses in "a\r\nb", becomes "a\r\nb"
    // and is found once.
    if (count == 0) {
        const bool crlf = text.find("\r\n") != std::string_view::npos;
        search_text = crlf ? detail::to_crlf(search) : detail::to_lf(search);
        replace_text = crlf ? detail::to_crlf(replace) : detail::to_lf(replace);
        if (search_text.empty()) return std::nullopt;
        count = detail::count_occurrences(text, search_text);
    }
    if (count == 0) return std::nullopt;
    return Replaced{text::replace_all(std::string(text), search_text, replace_text), count};
}

std::optional<Replaced> replace_regex(std::string_view text, const re2::RE2& regex, std::string_view replace) {
    const int group_count = regex.NumberOfCapturingGroups();
    std::vector<re2::StringPiece> pieces(static_cast<std::size_t>(group_count) + 1);
    std::vector<std::string_view> groups(pieces.size());
    const re2::StringPiece whole(text.data(), text.size());
    Replaced out;
    std::size_t copied = 0;
    std::size_t pos = 0;
    while (pos <= text.size() &&
           regex.Match(whole, pos, text.size(), re2::RE2::UNANCHORED, pieces.data(), static_cast<int>(pieces.size()))) {
        // The pieces point into `text` itself, so subtracting the pointers gives the offset.
        const std::size_t start = static_cast<std::size_t>(pieces[0].data() - text.data());
        const std::size_t end = start + pieces[0].size();
        if (end == start) {
            // An empty match replaces nothing; go on after the next character.
            if (start >= text.size()) break;
            // Steps over a whole character so that the next attempt doesn't begin inside a
            // multi-byte one. `copied` stays behind, so the passed text is still carried over
            // later.
            pos = start + utf8::decode(text.substr(start)).length;
            continue;
        }
        // A group that took no part in the match has null data and becomes empty text. Every slot
        // is rewritten, so nothing remains from the previous match.
        for (std::size_t g = 0; g < pieces.size(); ++g)
            groups[g] = pieces[g].data() ? std::string_view(pieces[g].data(), pieces[g].size()) : std::string_view();
        // First the untouched gap, then the expansion: `\d` replaced by "#" in "a1b2" appends "a",
        // "#", "b", "#" and counts 2.
        out.text.append(text.substr(copied, start - copied));
        detail::expand_replacement(out.text, replace, groups, regex.NamedCapturingGroups());
        copied = end;
        pos = end;
        ++out.count;
    }
    if (out.count == 0) return std::nullopt;
    out.text.append(text.substr(copied));
    return out;
}

}  // namespace quorvel::capabilities::tools
