// Fuzzy matching, re-indentation, the not-found hint and the diff of edit_file.
#include "capabilities/tools/edit_match.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>

#include <nlohmann/json.hpp>

#include "base/utf8.hpp"
#include "capabilities/tools/line_diff.hpp"
#include "capabilities/tools/text_lines.hpp"

namespace quorvel::capabilities::tools::edit_file {

namespace {

// Finds an inexact match for an edit's old text, splices in the new text, and words the answer
// when nothing matches. The file is cut into lines that remember their own endings, a matcher
// picks the start lines of the windows to replace, and the splice rebuilds the text, leaving lines
// outside those windows byte for byte. Matchers refuse by returning nothing when the old text is
// too short or the match is not clear enough. The lines are views into the caller's text, which
// must outlive them.
struct Line {
    std::string_view body;
    std::string_view ending;  // "\r\n", "\n" or "" for a last line without one
};

// Joining every body and ending gives back the input exactly. "a\r\nb" yields "a" with "\r\n" and
// "b" with no ending; a final newline adds no extra empty line, and empty text yields no lines.
std::vector<Line> lines_and_endings(std::string_view text) {
    std::vector<Line> out;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t nl = text.find('\n', start);
        if (nl == std::string_view::npos) {
            out.push_back({text.substr(start), ""});
            break;
        }
        // The test against `start` keeps the look-back inside the current line and, at offset 0,
        // inside the text.
        const bool crlf = nl > start && text[nl - 1] == '\r';
        const std::size_t body_end = crlf ? nl - 1 : nl;
        out.push_back({text.substr(start, body_end - start), text.substr(body_end, nl + 1 - body_end)});
        start = nl + 1;
    }
    return out;
}

// Two lines match when their keys are equal. Both ends are trimmed in each mode, and the
// whitespace-insensitive mode also drops inner spaces and tabs, so "a = b" and "a=b" share a key.
std::string key_of(FuzzyMode mode, std::string_view line) {
    std::string_view t = trim_unicode(line);
    if (mode != FuzzyMode::WhitespaceInsensitive) return std::string(t);
    std::string out;
    for (char c : t)
        if (c != ' ' && c != '\t') out += c;
    return out;
}

bool is_blank(std::string_view line) { return trim_unicode(line).empty(); }

// The text with the windows [start, start + count) replaced by the re-indented new lines.
std::string splice(const std::vector<Line>& lines, const std::vector<std::size_t>& starts, std::size_t count,
                   const std::vector<std::string_view>& new_lines, std::string_view text) {
    // Used when a window's first line has no ending to copy, which happens only if it is the last
    // line of the file.
    const std::string_view fallback = text.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";
    std::string out;
    std::size_t next = 0;
    for (std::size_t i = 0; i < lines.size();) {
        // `starts` must be ascending with windows that do not overlap, because only the next start
        // is ever compared and `i` jumps over a whole window.
        if (next < starts.size() && starts[next] == i) {
            const std::string_view first = lines[i].ending.empty() ? fallback : lines[i].ending;
            const std::string_view last = lines[i + count - 1].ending;
            // Indentation is taken from each window's own first line, so replacing several matches
            // at different depths gives each its own indentation.
            const std::vector<std::string> body = reindent(new_lines, lines[i].body);
            for (std::size_t j = 0; j < body.size(); ++j) {
                out += body[j];
                // The last new line goes without an ending when the window had none, so a file
                // that lacks a final newline still lacks one.
                out += (j + 1 == body.size() && last.empty()) ? std::string_view() : first;
            }
            i += count;
            ++next;
            continue;
        }
        out += lines[i].body;
        out += lines[i].ending;
        ++i;
    }
    return out;
}

// Compares whole lines by key, sliding a window as long as the old text over the file. It returns
// nothing when there is no match, or when it finds several and `replace_all` is off.
std::optional<FuzzyEdit> line_window(FuzzyMode mode, std::string_view text, std::string_view old_text,
                                     std::string_view new_text, bool replace_all) {
    const std::vector<std::string_view> old_lines = split_lines(old_text);
    std::vector<std::string> old_keys;
    std::size_t key_bytes = 0;
    bool all_empty = true;
    for (std::string_view l : old_lines) {
        old_keys.push_back(key_of(mode, l));
        key_bytes += old_keys.back().size();
        all_empty = all_empty && old_keys.back().empty();
    }
    // Short keys would match by accident, so at least 10 key bytes are needed over all lines.
    // "return xy;" has 10 and passes when only trimmed, but has 9 once its inner space is dropped
    // and is refused.
    if (old_keys.empty() || all_empty || key_bytes <= 9) return std::nullopt;
    const std::vector<Line> lines = lines_and_endings(text);
    std::vector<std::string> keys;
    for (const Line& l : lines) keys.push_back(key_of(mode, l.body));
    std::vector<std::size_t> starts;
    // Adding on the left avoids an unsigned underflow when the file has fewer lines than the old
    // text.
    for (std::size_t i = 0; i + old_keys.size() <= keys.size();) {
        if (std::equal(old_keys.begin(), old_keys.end(), keys.begin() + static_cast<long>(i))) {
            starts.push_back(i);
            // Skipping the whole window keeps matches from overlapping, as splice requires.
            i += old_keys.size();
        } else {
            ++i;
        }
    }
    if (starts.empty() || (starts.size() > 1 && !replace_all)) return std::nullopt;
    if (!replace_all) starts.resize(1);
    return FuzzyEdit{splice(lines, starts, old_keys.size(), split_lines(new_text), text),
                     replace_all ? starts.size() : 1};
}

// Matches a block by its first and last lines and tolerates one differing line between them. With
// three old lines the middle one may be entirely different, so the anchors and the
// single-candidate rule carry the decision.
std::optional<FuzzyEdit> anchored_block(std::string_view text, std::string_view old_text, std::string_view new_text) {
    const std::vector<std::string_view> old_lines = split_lines(old_text);
    if (old_lines.size() < 3) return std::nullopt;
    const std::string_view first = trim_unicode(old_lines.front());
    const std::string_view last = trim_unicode(old_lines.back());
    // Anchors under three characters, such as "}" or ");", occur too often to identify a block.
    if (utf8::scalar_count(first) < 3 || utf8::scalar_count(last) < 3) return std::nullopt;
    const std::vector<Line> lines = lines_and_endings(text);
    std::vector<std::size_t> candidates;
    for (std::size_t i = 0; i + old_lines.size() <= lines.size(); ++i) {
        if (trim_unicode(lines[i].body) != first || trim_unicode(lines[i + old_lines.size() - 1].body) != last) continue;
        std::size_t differing = 0;
        for (std::size_t j = 0; j < old_lines.size(); ++j)
            if (trim_unicode(lines[i + j].body) != trim_unicode(old_lines[j])) ++differing;
        if (differing <= 1) candidates.push_back(i);
    }
    // Two candidates are as bad as none, since nothing tells which one was meant.
    if (candidates.size() != 1) return std::nullopt;
    return FuzzyEdit{splice(lines, candidates, old_lines.size(), split_lines(new_text), text), 1};
}

// JSON quoting keeps the excerpt on one line by escaping control characters. The replace handler
// matters because the default one throws on invalid UTF-8.
std::string quoted_160(std::string_view text) {
    return nlohmann::json(std::string(utf8::truncate_scalars(text, 160))).dump(-1, ' ', false,
                                                                                 nlohmann::json::error_handler_t::replace);
}

}  // namespace

// The anchored mode does not receive `replace_all`; it replaces one block or none.
std::optional<FuzzyEdit> fuzzy_replace(FuzzyMode mode, std::string_view text, std::string_view old_text,
                                       std::string_view new_text, bool replace_all) {
    if (mode == FuzzyMode::AnchoredBlock) return anchored_block(text, old_text, new_text);
    return line_window(mode, text, old_text, new_text, replace_all);
}

// Moves the new lines to the indentation of `reference` while keeping their depth relative to the
// first non-blank line. With widths 4, 8 and 2 and a reference of eight spaces, the offsets are 0,
// 4 and -2, giving 8, 12 and 6 spaces.
std::vector<std::string> reindent(const std::vector<std::string_view>& lines, std::string_view reference) {
    std::size_t base = 0;
    for (std::string_view l : lines) {
        if (!is_blank(l)) {
            base = indent_width(l);
            break;
        }
    }
    const std::size_t w = indent_width(reference);
    // The reference's own leading characters are reused rather than rebuilt from a width, so a
    // tab-indented file keeps its tabs.
    const std::string_view ref_indent = reference.substr(0, reference.size() - trim_start_unicode(reference).size());
    std::vector<std::string> out;
    for (std::string_view l : lines) {
        if (is_blank(l)) {
            // Blank lines come out empty, without indentation.
            out.emplace_back();
            continue;
        }
        const long d = static_cast<long>(indent_width(l)) - static_cast<long>(base);
        std::string prefix;
        if (d >= 0) {
            // Extra depth is added as spaces, even after a tab indent.
            prefix = std::string(ref_indent) + std::string(static_cast<std::size_t>(d), ' ');
        } else if (static_cast<long>(w) + d > 0) {
            // Shallower lines keep only the front part of the reference indent; when the offset
            // uses up the whole width, the prefix stays empty.
            prefix = std::string(utf8::truncate_scalars(ref_indent, static_cast<std::size_t>(static_cast<long>(w) + d)));
        }
        out.push_back(prefix + std::string(trim_unicode(l)));
    }
    return out;
}

// Looks for the file line sharing the longest leading run of characters with the first non-blank
// old line. The answer grows with what is found: plain advice, then a line number with an excerpt,
// then a verbatim window of current text.
std::string not_found_hint(std::string_view text, std::string_view old_text) {
    const std::string reread = "Re-read the file and copy the exact current text (including whitespace).";
    std::string_view needle;
    for (std::string_view l : split_lines(old_text)) {
        if (!is_blank(l)) {
            needle = trim_unicode(l);
            break;
        }
    }
    if (needle.empty() || utf8::scalar_count(needle) < 4) return reread;
    std::vector<std::string_view> lines = split_lines(text);
    // Only the first 20,000 lines are searched; the 40 more leave room for the window, which is at
    // most 40 lines long, behind a match near that limit.
    if (lines.size() > 20'040) lines.resize(20'040);
    std::size_t best = 0, best_len = 0;
    for (std::size_t i = 0; i < std::min<std::size_t>(lines.size(), 20'000); ++i) {
        if (is_blank(lines[i])) continue;
        std::string_view a = trim_unicode(lines[i]);
        std::string_view b = needle;
        std::size_t common = 0;
        while (!a.empty() && !b.empty()) {
            const auto da = utf8::decode(a);
            const auto db = utf8::decode(b);
            // Comparing whole encoded characters stops a match from ending in the middle of one.
            if (da.length != db.length || a.substr(0, da.length) != b.substr(0, db.length)) break;
            a.remove_prefix(da.length);
            b.remove_prefix(db.length);
            ++common;
        }
        // The strict comparison keeps the earliest line on a tie.
        if (common > best_len) {
            best_len = common;
            best = i;
        }
    }
    if (best_len < 4) return reread;
    const std::size_t n = best + 1;
    const std::string_view line = trim_unicode(lines[best]);
    const std::string hint = "The closest current line starts at line " + std::to_string(n) + ": " + quoted_160(line) + ".";
    const std::string coarse = hint + " Re-read the surrounding block and retry with its exact current text.";
    // The window may hold 2000 characters, counting one line break per line, so a line of 1999 is
    // the longest that can be shown.
    if (utf8::scalar_count(lines[best]) >= 2000) return coarse;
    const std::size_t old_count = split_lines(old_text).size();
    // The old text's line count plus 4, held between 8 and 40: 3 old lines give 8, 60 give 40.
    const std::size_t length = std::clamp<std::size_t>(old_count + 4, 8, 40);
    std::size_t start = n >= 3 ? n - 3 : 0;
    std::size_t end = std::min(start + length, lines.size());
    // Recounted after each cut below. Lines go from the bottom first, then from the top, and the
    // matched line itself is never cut.
    auto size_of = [&] {
        std::size_t size = 0;
        for (std::size_t i = start; i < end; ++i) size += utf8::scalar_count(lines[i]) + 1;
        return size;
    };
    while (size_of() > 2000 && end > best + 1) --end;
    while (size_of() > 2000 && start < best) ++start;
    if (size_of() > 2000) return coarse;
    std::string window;
    for (std::size_t i = start; i < end; ++i) window += (i > start ? "\n" : "") + std::string(lines[i]);
    // `end` is exclusive and counted from 0, so it already equals the last line's number counted
    // from 1: 7 and 15 read "8-15".
    const std::string range = std::to_string(start + 1) + "-" + std::to_string(end);
    return hint + " The file's CURRENT text for lines " + range +
           " follows verbatim \xE2\x80\x94 build old_string from it rather than from memory:\n--- current lines " + range +
           " ---\n" + window + "\n--- end current lines ---";
}

std::string render_diff(std::string_view before, std::string_view after) {
    // Trailing whitespace is stripped next, so that a final newline does not count as another diff
    // line.
    std::string diff = unified_hunks(before, after, 3, std::chrono::milliseconds(200));
    while (!diff.empty() && std::isspace(static_cast<unsigned char>(diff.back()))) diff.pop_back();
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start <= diff.size()) {
        std::size_t end = diff.find('\n', start);
        if (end == std::string::npos) end = diff.size();
        lines.push_back(std::string_view(diff).substr(start, end - start));
        start = end + 1;
        if (end == diff.size()) break;
    }
    // A diff of up to 60 lines is returned whole. A longer one keeps its first 60 and states the
    // rest, so 75 lines end with "15 more diff lines".
    if (diff.empty() || lines.size() <= 60) return diff;
    std::string out;
    for (std::size_t i = 0; i < 60; ++i) out += (i ? "\n" : "") + std::string(lines[i]);
    return out + "\n\xE2\x80\xA6 (" + std::to_string(lines.size() - 60) + " more diff lines)";
}

}  // namespace quorvel::capabilities::tools::edit_file
