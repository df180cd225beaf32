// Tool-call argument repair: a fixed sequence of text passes, then value recovery fallbacks.
#include "capabilities/tools/repair.hpp"

#include <charconv>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <unicode/uchar.h>
#include <unordered_map>
#include <vector>

#include "base/json.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"

namespace quorvel::capabilities::tools::repair {
namespace {

using Json = nlohmann::ordered_json;
constexpr std::size_t npos = std::string::npos;

// Wider than JSON's own whitespace, which has no form feed or vertical tab. The set is fixed and
// does not depend on the locale.
bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

// The byte length of the Unicode letter (or, with `digits`, letter or number) starting at `at`;
// zero when the character there is neither. Keys in other scripts are words too.
std::size_t word_char_length(std::string_view s, std::size_t at, bool digits) {
    // Reads `s[at]` without a check, so callers must make sure that `at` lies inside the text.
    const char c = s[at];
    if (static_cast<unsigned char>(c) < 0x80) return ascii_alpha(c) || (digits && ascii_digit(c)) ? 1 : 0;
    const utf8::Decoded d = utf8::decode(s.substr(at));
    // A malformed byte sequence counts as no word character, so it ends a word instead of becoming
    // part of a key.
    if (!d.valid) return 0;
    const auto cp = static_cast<UChar32>(d.scalar);
    if (u_isUAlphabetic(cp)) return d.length;
    if (!digits) return 0;
    const auto type = u_charType(cp);
    // Covers more than decimal digits: a superscript two, for instance, is an "other number" and
    // continues a word when `digits` is set.
    const bool numeric = type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
    return numeric ? d.length : 0;
}

// The end of the run of letters, numbers and "_" starting at `at`.
std::size_t word_end(std::string_view s, std::size_t at) {
    while (at < s.size()) {
        // The underscore needs its own test because word_char_length returns zero for it. If no
        // word character stands at `at`, the result is `at` itself, which means an empty run.
        if (s[at] == '_') {
            ++at;
            continue;
        }
        const std::size_t n = word_char_length(s, at, /*digits=*/true);
        if (n == 0) break;
        at += n;
    }
    return at;
}

bool valid_json(std::string_view text) { return json::parse(text).has_value(); }

std::string_view trim(std::string_view s) { return quorvel::text::trim(s); }

std::size_t next_non_ws(std::string_view s, std::size_t from) {
    while (from < s.size() && is_ws(s[from])) ++from;
    return from;
}

// Used by the fallbacks on text that may not be valid JSON, so it never fails: `\n` becomes a
// newline, an unknown pair such as `\d` keeps its backslash, and a lone backslash at the end is
// kept.
std::string unescape(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '\\') {
            out += s[i];
            continue;
        }
        if (i + 1 >= s.size()) {
            out += '\\';
            break;
        }
        const char n = s[++i];
        switch (n) {
            case '"': case '/': case '\\': out += n; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            default: out += '\\'; out += n; break;
        }
    }
    return out;
}

// Inside-string mask: true for characters between a string's quotes (escapes included).
std::vector<bool> string_mask(std::string_view s) {
    // The quotes themselves stay false, so in `{"a":1}` only the `a` is marked. If a string is
    // never closed, the rest of the text counts as inside it.
    std::vector<bool> inside(s.size(), false);
    bool in = false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (!in) {
            if (s[i] == '"') in = true;
            continue;
        }
        if (s[i] == '\\') {
            inside[i] = true;
            // Marks the escaped character together with its backslash, so that the quote in `\"`
            // does not end the string.
            if (i + 1 < s.size()) inside[++i] = true;
        } else if (s[i] == '"') {
            in = false;
        } else {
            inside[i] = true;
        }
    }
    return inside;
}

// Looks for a letter, a colon and a single backslash. `C:\new` matches, while `C:\\new` does not,
// since it is already escaped. The letter must open the text or follow a quote or backslash, so
// the tail of a longer word, as in `abc:\x`, is no drive.
bool has_drive_path(std::string_view c) {
    for (std::size_t p = 0; p + 2 < c.size(); ++p) {
        if (!ascii_alpha(c[p]) || c[p + 1] != ':' || c[p + 2] != '\\') continue;
        if (p + 3 < c.size() && c[p + 3] == '\\') continue;
        if (p == 0 || c[p - 1] == '"' || c[p - 1] == '\'' || c[p - 1] == '\\') return true;
    }
    return false;
}

// Doubles a backslash before b, f, n, r or t, which JSON would otherwise read as a control
// character: `C:\new` becomes `C:\\new`. Other single backslashes stay as they are, and
// fix_escapes later doubles those that begin no JSON escape, such as the one in `\P`.
std::string rewrite_path(std::string_view c) {
    std::string out;
    for (std::size_t i = 0; i < c.size(); ++i) {
        if (c[i] != '\\' || i + 1 >= c.size()) {
            out += c[i];
            continue;
        }
        const char n = c[i + 1];
        if (n == 'b' || n == 'f' || n == 'n' || n == 'r' || n == 't') {
            out += "\\\\";
            out += n;
            ++i;
        } else if (n == '\\') {
            // An already doubled backslash is copied as a pair. Read one at a time, the second
            // half of `\\new` would look like the start of `\n` and be doubled again.
            out += "\\\\";
            ++i;
        } else {
            out += '\\';
        }
    }
    return out;
}

// Keeps single backslashes of drive paths under file_path and path from reading as escapes.
std::string fix_windows_paths(std::string_view s) {
    std::string out;
    // Holds the last string that was followed by a colon. It is not cleared after a value, so each
    // string in an array under `path` is treated as a path too.
    std::string key;
    std::size_t i = 0;
    while (i < s.size()) {
        if (s[i] != '"') {
            out += s[i++];
            continue;
        }
        std::size_t k = i + 1;
        while (k < s.size() && s[k] != '"') k += s[k] == '\\' ? 2 : 1;
        const bool closed = k < s.size();
        // The scan above steps two characters over an escape, so a backslash at the very end can
        // leave `k` one past the text. The clamp keeps the slice within bounds.
        const std::size_t content_end = std::min(k, s.size());
        const std::size_t end = closed ? k + 1 : s.size();
        const std::string_view content = s.substr(i + 1, content_end - (i + 1));
        const std::size_t after = next_non_ws(s, end);
        // A string followed by a colon is a key and is copied unchanged. Other strings are values
        // and are rewritten only under the two path keys.
        if (after < s.size() && s[after] == ':') {
            out.append(s.substr(i, end - i));
            key = std::string(content);
        } else if ((key == "file_path" || key == "path") && content.size() >= 3 && has_drive_path(content)) {
            out += '"';
            out += rewrite_path(content);
            if (closed) out += '"';
        } else {
            out.append(s.substr(i, end - i));
        }
        i = end;
    }
    return out;
}

// Doubles a backslash that starts no JSON escape, so `\d` becomes `\\d` and the parser reads it as
// a literal backslash and a `d`.
std::string fix_escapes(std::string_view s) {
    static constexpr std::string_view kValid = "\\\"/bfnrtu";
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '\\') {
            out += s[i];
        } else if (i + 1 >= s.size()) {
            out += '\\';
        } else if (kValid.find(s[i + 1]) != std::string_view::npos) {
            out += s[i];
            // Copies the escaped character along with its backslash, so the second half of `\\` is
            // not examined as an escape of its own.
            out += s[++i];
        } else {
            out += "\\\\";
        }
    }
    return out;
}

std::string escape_controls(std::string_view s) {
    // JSON forbids raw control characters inside strings but allows line breaks and tabs between
    // tokens, so only characters marked by the mask are rewritten.
    const auto inside = string_mask(s);
    std::string out;
    static constexpr char kHex[] = "0123456789abcdef";
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (!inside[i] || c >= 32) {
            out += s[i];
            continue;
        }
        switch (c) {
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                out += "\\u00";
                out += kHex[c >> 4];
                out += kHex[c & 15];
        }
    }
    return out;
}

std::string strip_fences(std::string_view s) {
    // Trimmed before the prefix tests so that a fence after leading blanks is found, and again at
    // the end so that the caller can judge the text by its first character. Each fence is
    // optional, so an opening one without a closing one is removed as well.
    s = trim(s);
    if (s.starts_with("```json")) s.remove_prefix(7);
    if (s.starts_with("```")) s.remove_prefix(3);
    if (s.ends_with("```")) s.remove_suffix(3);
    return std::string(trim(s));
}

// Expects `open` to be the index of an opening quote and returns the index of the closing one, or
// npos if the string never ends.
std::size_t string_end(std::string_view s, std::size_t open) {
    std::size_t k = open + 1;
    while (k < s.size() && s[k] != '"') k += s[k] == '\\' ? 2 : 1;
    return k < s.size() ? k : npos;
}

std::string insert_missing_commas(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        out += s[i];
        if (s[i] != '"') continue;
        const std::size_t j = next_non_ws(s, i + 1);
        // At least one blank must separate the two quotes. Without this rule the two quotes of an
        // empty string would be taken for the end of one string and the start of the next.
        if (j == i + 1 || j >= s.size() || s[j] != '"') continue;
        const std::size_t k = string_end(s, j);
        if (k == npos) continue;
        const std::size_t after = next_non_ws(s, k + 1);
        // A comma is added only if the second string is a key: `{"a":"x" "b":1}` becomes
        // `{"a":"x", "b":1}`, while two neighbouring strings with no colon after them are left
        // alone.
        if (after < s.size() && s[after] == ':') out += ',';
    }
    return out;
}

std::string quote_keys(std::string_view s) {
    const auto inside = string_mask(s);
    std::string out;
    std::size_t i = 0;
    while (i < s.size()) {
        const char c = s[i];
        // Only the spot after an opening brace or a comma outside strings can hold a key, so words
        // in string values are not touched.
        if (inside[i] || (c != '{' && c != ',')) {
            out += s[i++];
            continue;
        }
        out += s[i++];
        while (i < s.size() && is_ws(s[i])) out += s[i++];
        if (i >= s.size() || word_char_length(s, i, /*digits=*/true) == 0) continue;
        const std::size_t j = word_end(s, i);
        const std::string_view word = s.substr(i, j - i);
        const std::size_t after = next_non_ws(s, j);
        // The colon tells a key from a value: `{path: 1}` becomes `{"path": 1}`, but the `true` in
        // `[1,true]` follows a comma as well and must stay bare. Words may start with a digit, so
        // `{1: 2}` gets a quoted key too.
        if (after < s.size() && s[after] == ':') {
            out += '"';
            out.append(word);
            out += '"';
        } else {
            out.append(word);
        }
        i = j;
    }
    return out;
}

std::string drop_trailing_commas(std::string_view s) {
    const auto inside = string_mask(s);
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // Drops a run of commas that stands directly before a closing bracket: `[1,,]` becomes
        // `[1]`. A run followed by anything else, or by the end of the text, is copied through,
        // and commas inside strings are ordinary characters.
        if (s[i] == ',' && !inside[i]) {
            std::size_t j = i;
            while (j < s.size() && s[j] == ',') ++j;
            // The whole run goes or stays at once, so a long run of commas is read once.
            if (j >= s.size() || (s[j] != '}' && s[j] != ']')) out.append(s.substr(i, j - i));
            i = j - 1;
            continue;
        }
        out += s[i];
    }
    return out;
}

// Counts braces outside strings and appends what is lacking: `{"a":{"b":1` has two open and gains
// `}}`. Surplus closing braces make the count negative and nothing is added. Square brackets are
// not counted.
std::string close_braces(std::string s) {
    const auto inside = string_mask(s);
    long open = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (inside[i]) continue;
        if (s[i] == '{') ++open;
        if (s[i] == '}') --open;
    }
    for (; open > 0; --open) s += '}';
    return s;
}

// The value written after the last `"replace_all":` key; a "true" anywhere else in the text (inside
// the code being edited, say) does not count.
bool replace_all_value(std::string_view s) {
    static constexpr std::string_view kKey = "\"replace_all\"";
    // Walks backwards through the occurrences, passing over those with no colon after them. The
    // first one with a colon decides. The test for position 0 keeps `at - 1` from wrapping round
    // to a huge index.
    for (std::size_t at = s.rfind(kKey); at != npos; at = at == 0 ? npos : s.rfind(kKey, at - 1)) {
        const std::size_t colon = next_non_ws(s, at + kKey.size());
        if (colon >= s.size() || s[colon] != ':') continue;
        const std::size_t value = next_non_ws(s, colon + 1);
        if (s.substr(value, 4) != "true") return false;
        // The word must end after "true", so a longer word such as `trueish` does not count.
        return value + 4 >= s.size() || word_char_length(s, value + 4, /*digits=*/true) == 0;
    }
    return false;
}

std::optional<Json> edit_file_fallback(std::string_view s) {
    // Cuts the values out by the positions of the key names instead of parsing, so unescaped
    // quotes inside the edited code do no harm. This depends on the first occurrences of the three
    // keys coming in the order path, old text, new text; otherwise it gives up.
    const std::size_t p1 = s.find("\"file_path\"");
    const std::size_t p2 = s.find("\"old_string\"");
    const std::size_t p3 = s.find("\"new_string\"");
    if (p1 == npos || p2 == npos || p3 == npos || !(p1 < p2 && p2 < p3)) return std::nullopt;

    // 11 is the length of `"file_path"` with its quotes. The 12 used for the other two keys is
    // found the same way.
    std::string_view between = s.substr(p1 + 11, p2 - (p1 + 11));
    const std::size_t colon = between.find(':');
    if (colon == npos) return std::nullopt;
    std::string_view path = trim(between.substr(colon + 1));
    while (!path.empty() && (path.front() == '"' || path.front() == ',')) path.remove_prefix(1);
    while (!path.empty() && (path.back() == '"' || path.back() == ',')) path.remove_suffix(1);
    path = trim(path);
    if (path.empty()) return std::nullopt;
    std::string file_path = unescape(path);

    const std::size_t old_colon = s.find(':', p2 + 12);
    // A colon found only after the next key belongs to that key, so the old text has no value and
    // recovery stops.
    if (old_colon == npos || old_colon > p3) return std::nullopt;
    // The separating comma sits outside the closing quote and has to go first: `"foo",` becomes
    // `"foo"` and then `foo`.
    std::string_view old_text = trim(s.substr(old_colon + 1, p3 - (old_colon + 1)));
    while (!old_text.empty() && old_text.back() == ',') old_text.remove_suffix(1);
    old_text = trim(old_text);
    if (old_text.starts_with('"')) old_text.remove_prefix(1);
    while (!old_text.empty() && old_text.back() == '"') old_text.remove_suffix(1);

    const std::size_t new_colon = s.find(':', p3 + 12);
    if (new_colon == npos) return std::nullopt;
    std::string_view new_text = trim(s.substr(new_colon + 1));
    if (new_text.starts_with('"')) new_text.remove_prefix(1);
    // Tries the end markers from the most specific to the least. With `x = "a"", "replace_all":
    // true}` the cut leaves `x = "a"`, inner quotes included. If no marker is found, as in a call
    // that was cut off, everything to the end is kept.
    std::size_t end = new_text.find("\", \"replace_all\"");
    if (end == npos) end = new_text.find("\"}");
    if (end == npos) end = new_text.find("\"\n}");
    if (end != npos) new_text = new_text.substr(0, end);

    std::string old_string = unescape(old_text);
    std::string new_string = unescape(new_text);
    // With both texts empty there is no edit to recover, so the caller moves on to the generic
    // recovery.
    if (old_string.empty() && new_string.empty()) return std::nullopt;

    Json out = Json::object();
    out["file_path"] = std::move(file_path);
    out["old_string"] = std::move(old_string);
    out["new_string"] = std::move(new_string);
    out["replace_all"] = replace_all_value(s);
    return out;
}

// The end quote of a value starting after `open`: the first quote followed by a separator, else the last.
std::optional<std::size_t> value_end(std::string_view rest) {
    for (std::size_t k = 0; k < rest.size();) {
        if (rest[k] == '\\') {
            k += 2;
            continue;
        }
        if (rest[k] == '"') {
            const std::size_t a = next_non_ws(rest, k + 1);
            // In `say "hi" now",` the quotes around `hi` are followed by letters, apart from
            // blanks, and are passed over; the last one is followed by a comma and ends the value.
            // The end of the text counts as a separator too.
            if (a >= rest.size() || rest[a] == ',' || rest[a] == ']' || rest[a] == '}') return k;
        }
        ++k;
    }
    const std::size_t last = rest.rfind('"');
    if (last == npos) return std::nullopt;
    return last;
}

std::optional<Json> task_fallback(std::string_view s) {
    // With a "tasks" key the search starts at the bracket after it, and a missing bracket ends the
    // attempt. Without that key the whole text is searched, which allows for a single task written
    // at the top level.
    std::string_view region = s;
    if (const std::size_t t = s.find("\"tasks\""); t != npos) {
        const std::size_t lb = s.find('[', t);
        if (lb == npos) return std::nullopt;
        region = s.substr(lb);
    }
    static constexpr std::string_view kKeys[] = {"description", "prompt", "subagent_type", "difficulty",
                                                 "model", "role", "scope"};
    // One key found in the text: `quote` is the offset in `region` of its opening quote, where the
    // previous value must stop, and `value` is the offset just after its colon.
    struct Found {
        std::string_view key;
        std::size_t quote;
        std::size_t value;
    };
    std::vector<Found> found;
    for (std::size_t q = 0; q < region.size(); ++q) {
        if (region[q] != '"') continue;
        std::size_t b = q;
        while (b > 0 && (region[b - 1] == ' ' || region[b - 1] == '\t' || region[b - 1] == '\n' ||
                         region[b - 1] == '\r'))
            --b;
        // Blanks aside, a real key opens the region or follows a comma, bracket or brace. This
        // keeps a key name quoted in the middle of a prompt's sentence from splitting that prompt.
        if (b > 0 && region[b - 1] != ',' && region[b - 1] != '[' && region[b - 1] != '{') continue;
        for (std::string_view key : kKeys) {
            const std::string_view after = region.substr(q + 1);
            if (!after.starts_with(key) || after.size() <= key.size() || after[key.size()] != '"') continue;
            const std::size_t c = next_non_ws(region, q + 1 + key.size() + 1);
            if (c >= region.size() || region[c] != ':') continue;
            found.push_back({key, q, c + 1});
            break;
        }
    }
    if (found.empty()) return std::nullopt;

    Json tasks = Json::array();
    Json current = Json::object();
    // Stores the task in progress only if its description and prompt are non-empty strings;
    // otherwise the task is dropped. Either way `current` is made new, since it may have just been
    // moved from.
    auto finish = [&] {
        auto good = [&](const char* k) {
            auto it = current.find(k);
            return it != current.end() && it->is_string() && !it->get_ref<const std::string&>().empty();
        };
        if (good("description") && good("prompt")) tasks.push_back(std::move(current));
        current = Json::object();
    };
    for (std::size_t i = 0; i < found.size(); ++i) {
        const Found& f = found[i];
        const std::string key(f.key);
        // Task limits are told by repetition, not by braces: in description, prompt, model,
        // description the second description closes the first task and opens the next.
        if (current.contains(key)) finish();
        const std::size_t stop = i + 1 < found.size() ? found[i + 1].quote : region.size();
        const std::string_view value = region.substr(f.value, stop - f.value);
        if (key == "scope") {
            // A scope is an array, so its closing bracket is found by depth, ignoring brackets
            // inside strings. If it is not closed or does not parse, only the scope is left out
            // and the task goes on.
            const std::size_t lb = value.find('[');
            if (lb == npos) continue;
            int depth = 0;
            bool in = false;
            std::size_t end = npos;
            for (std::size_t k = lb; k < value.size(); ++k) {
                const char c = value[k];
                if (in) {
                    if (c == '\\') ++k;
                    else if (c == '"') in = false;
                    continue;
                }
                if (c == '"') in = true;
                else if (c == '[') ++depth;
                else if (c == ']' && --depth == 0) {
                    end = k;
                    break;
                }
            }
            if (end == npos) continue;
            auto parsed = json::parse(value.substr(lb, end + 1 - lb));
            if (parsed && parsed->is_array()) current[key] = std::move(*parsed);
            continue;
        }
        std::string_view v = value.substr(next_non_ws(value, 0));
        // These keys take string values only; anything else, such as `null` or a number, leaves
        // the key unset.
        if (!v.starts_with('"')) continue;
        v.remove_prefix(1);
        const auto end = value_end(v);
        if (!end) continue;
        current[key] = unescape(v.substr(0, *end));
    }
    // The last task has no repeated key after it to close it, so it is closed here.
    finish();
    if (tasks.empty()) return std::nullopt;
    Json out = Json::object();
    out["tasks"] = std::move(tasks);
    return out;
}

std::optional<Json> number_value(std::string_view run) {
    std::int64_t i = 0;
    auto [p, ec] = std::from_chars(run.data(), run.data() + run.size(), i);
    // The whole run must be used up. `42` stays an integer, `1.5` stops at the point and goes on
    // to strtod, and `1-2` satisfies neither and gives no value. An integer too large for 64 bits
    // ends up as a double.
    if (ec == std::errc() && p == run.data() + run.size()) return Json(i);
    // strtod needs a terminated string, which a view into a larger text does not offer.
    const std::string text(run);
    char* end = nullptr;
    const double d = std::strtod(text.c_str(), &end);
    if (!text.empty() && end == text.c_str() + text.size()) return Json(d);
    return std::nullopt;
}

std::optional<std::string> generic_fallback(std::string_view s) {
    // Members in first-seen order, a repeated key replacing its value in place; the index keeps
    // many keys from making each insertion a scan of the object.
    std::vector<std::pair<std::string, Json>> members;
    // Maps each key to its slot in `members`. The loop below scans for anything shaped like a key,
    // a colon and a value, with or without quotes, and skips other characters one at a time.
    std::unordered_map<std::string, std::size_t> index;
    std::size_t i = 0;
    const std::size_t n = s.size();
    while (i < n) {
        std::string key;
        if (s[i] == '"') {
            const std::size_t e = s.find('"', i + 1);
            if (e == npos) break;
            key = std::string(s.substr(i + 1, e - i - 1));
            i = e + 1;
        } else if (s[i] == '_' || word_char_length(s, i, /*digits=*/false) != 0) {
            const std::size_t j = word_end(s, i);
            key = std::string(s.substr(i, j - i));
            i = j;
        } else {
            ++i;
            continue;
        }
        i = next_non_ws(s, i);
        if (i >= n) break;
        // A word or string with no colon after it is not a key. The scan goes on from behind it,
        // so the loop still advances.
        if (s[i] != ':') continue;
        i = next_non_ws(s, i + 1);
        if (i >= n) break;
        std::optional<Json> value;
        const char c = s[i];
        if (c == '"') {
            const std::string_view rest = s.substr(i + 1);
            // Same closing rule as value_end, but with a different last resort: if no quote
            // qualifies, the value runs to the end of the text.
            std::size_t end = rest.size();
            for (std::size_t k = 0; k < rest.size();) {
                if (rest[k] == '\\') {
                    k += 2;
                    continue;
                }
                if (rest[k] == '"') {
                    const std::size_t a = next_non_ws(rest, k + 1);
                    if (a >= rest.size() || rest[a] == ',' || rest[a] == ']' || rest[a] == '}') {
                        end = k;
                        break;
                    }
                }
                ++k;
            }
            value = Json(unescape(rest.substr(0, end)));
            // Steps past the opening quote, the content and the closing quote. Without a closing
            // quote this sum is one beyond the text, hence the cap at `n`.
            i = std::min(n, i + 1 + end + 1);
        } else if (c == 't' || c == 'f') {
            std::size_t j = i;
            while (j < n) {
                const std::size_t len = word_char_length(s, j, /*digits=*/false);
                if (len == 0) break;
                j += len;
            }
            const std::string_view word = s.substr(i, j - i);
            // Only the exact words become booleans; another word with the same first letter, such
            // as `test`, is kept as a string.
            value = word == "true" ? Json(true) : word == "false" ? Json(false) : Json(std::string(word));
            i = j;
        } else if (ascii_digit(c) || c == '-') {
            std::size_t j = i;
            while (j < n && (ascii_digit(s[j]) || s[j] == '.' || s[j] == '-')) ++j;
            value = number_value(s.substr(i, j - i));
            i = j;
        } else {
            // Other bare text becomes a string up to the next line break, comma or closing
            // bracket, so `path: src/a.txt, ...` gives "src/a.txt".
            std::size_t j = i;
            while (j < n && s[j] != '\n' && s[j] != ',' && s[j] != ']' && s[j] != '}') ++j;
            const std::string_view text = trim(s.substr(i, j - i));
            if (!text.empty()) value = Json(std::string(text));
            i = j;
        }
        if (!value) continue;
        // Written keys are UTF-8 with replacement characters: two keys that differ only in bad
        // bytes are one key there.
        if (!utf8::is_valid(key)) key = utf8::decode_lossy(key);
        // A new key receives the index its member is about to take. The map keeps its own copy, so
        // the key can then be moved into `members`. For a, b, a the second `a` overwrites slot 0
        // and the order stays a, b.
        if (auto [it, added] = index.try_emplace(key, members.size()); added) {
            members.emplace_back(std::move(key), std::move(*value));
        } else {
            members[it->second].second = std::move(*value);
        }
    }
    if (members.empty()) return std::nullopt;
    // Written member by member: inserting into the JSON object would look each key up again.
    std::string out = "{";
    for (const auto& [key, value] : members) {
        if (out.size() > 1) out += ',';
        out += json::dump_compact(Json(key));
        out += ':';
        out += json::dump_compact(value);
    }
    out += '}';
    return out;
}

}  // namespace

// Tries the mildest repair first: path fixes alone, then the text passes, then recovery for the
// named tool, then the generic recovery. If all of them fail, the arguments come back unchanged,
// so the result is not sure to be valid JSON.
std::string repair_tool_arguments(std::string_view tool_name, std::string_view arguments) {
    if (arguments.size() > kRepairSizeLimit) return std::string(arguments);
    // Runs even before the first validity check, because `C:\new` in a string is valid JSON that
    // would quietly parse with a line break in the path.
    const std::string paths_fixed = fix_windows_paths(arguments);
    if (valid_json(paths_fixed)) return paths_fixed;

    std::string t = fix_escapes(paths_fixed);
    // Must follow fix_escapes: a backslash before a raw line break has been doubled by then, so
    // the break stands alone and is turned into `\n` here.
    t = escape_controls(t);
    t = strip_fences(t);
    // Single quotes are swapped only if the text has no double quote at all. Otherwise they may
    // well be apostrophes inside proper strings.
    if (t.find('"') == npos && t.find('\'') != npos)
        for (char& c : t)
            if (c == '\'') c = '"';
    t = insert_missing_commas(t);
    t = quote_keys(t);
    t = drop_trailing_commas(t);
    // Members written without outer braces are wrapped: `"a":1` becomes `{"a":1}`.
    if (!t.starts_with('{') && !t.starts_with('[')) t = "{" + t + "}";
    // Counts after the wrapping so that the added braces are included: `"a":{"b":1` is wrapped to
    // `{"a":{"b":1}`, which still lacks one brace.
    t = close_braces(std::move(t));
    if (valid_json(t)) return t;

    std::optional<Json> recovered;
    // The fallbacks start from the text with only its paths fixed, not from `t`, so that quotes
    // and commas added by the passes do not end up in recovered values.
    if (tool_name == "edit_file") recovered = edit_file_fallback(paths_fixed);
    if (!recovered && tool_name == "task") recovered = task_fallback(paths_fixed);
    if (recovered) return json::dump_compact(*recovered);
    if (auto generic = generic_fallback(paths_fixed)) return std::move(*generic);
    return std::string(arguments);
}

// Edits the schema in place and recurses, so nested object schemas also gain `properties` and
// `required` where these are missing. Values that are not objects are left alone.
void normalize_tool_schema(nlohmann::ordered_json& schema) {
    if (!schema.is_object()) return;
    const auto type = schema.find("type");
    bool is_object = false;
    if (type != schema.end()) {
        if (type->is_string()) is_object = *type == "object";
        // A type may be a list, so `["object", "null"]` counts as an object too.
        if (type->is_array())
            for (const auto& t : *type) is_object = is_object || (t.is_string() && t == "object");
    }
    // The type is settled before these inserts, because ordered_json keeps its members in a vector
    // and adding one can invalidate the `type` iterator.
    if (is_object) {
        if (!schema.contains("properties")) schema["properties"] = Json::object();
        if (!schema.contains("required")) schema["required"] = Json::array();
    }
    // The keys in here are property names, not schema keywords, so the recursion enters the values
    // and never treats the map itself as a schema.
    if (auto p = schema.find("properties"); p != schema.end() && p->is_object())
        for (auto& [k, v] : p->items()) normalize_tool_schema(v);
    for (const char* key : {"items", "prefixItems", "anyOf", "oneOf", "allOf"}) {
        auto it = schema.find(key);
        if (it == schema.end()) continue;
        // `items` can be one schema or a list of them, so both shapes are handled for every
        // keyword in this group.
        if (it->is_array()) {
            for (auto& element : *it) normalize_tool_schema(element);
        } else {
            normalize_tool_schema(*it);
        }
    }
    // A boolean here only permits or forbids extra members and holds no schema to descend into.
    if (auto a = schema.find("additionalProperties"); a != schema.end() && !a->is_boolean()) normalize_tool_schema(*a);
    for (const char* key : {"$defs", "definitions"})
        if (auto d = schema.find(key); d != schema.end() && d->is_object())
            for (auto& [k, v] : d->items()) normalize_tool_schema(v);
}

// Works on a copy, for callers whose schema must stay as it is.
nlohmann::ordered_json normalized_tool_schema(const nlohmann::ordered_json& schema) {
    Json copy = schema;
    normalize_tool_schema(copy);
    return copy;
}

}  // namespace quorvel::capabilities::tools::repair
