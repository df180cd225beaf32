// Writing TOML text: keys, scalars, inline values and whole documents.
#include "base/toml/writer.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "base/utf8.hpp"

namespace quorvel::toml {

namespace {

// TOML text is UTF-8 through and through: a string or key holding bytes that are not is written
// with each invalid sequence replaced by U+FFFD, so that what is written always reads back.
std::string_view valid_utf8(std::string_view s, std::string& scratch) {
    // The result views either `s` itself or `scratch`, so both must outlive its use. Valid text is
    // not copied.
    if (utf8::is_valid(s)) return s;
    scratch = utf8::decode_lossy(s);
    return scratch;
}

bool bare_key(std::string_view key) {
    // An empty key is legal TOML only in quotes, so it must not pass as bare.
    if (key.empty()) return false;
    for (char c : key) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

// Copies unescaped stretches in one go: `run` marks where the pending stretch starts, and it is
// flushed whenever a character needs an escape. For a"b the quote at index 1 flushes "a", writes
// \" and sets `run` to 2; the final append adds "b". Bytes from 0x80 up pass through unchanged,
// which is why the text is made valid UTF-8 first.
void append_basic(std::string& out, std::string_view raw) {
    std::string scratch;
    std::string_view s = valid_utf8(raw, scratch);
    out += '"';
    std::size_t run = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        char ch = s[i];
        unsigned char c = static_cast<unsigned char>(ch);
        if (c >= 0x20 && c != 0x7F && ch != '"' && ch != '\\') continue;
        out.append(s.data() + run, i - run);
        run = i + 1;
        switch (ch) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04X", c);
                    out += buf;
                }
        }
    }
    out.append(s.data() + run, s.size() - run);
    out += '"';
}

void append_key(std::string& out, std::string_view key) {
    if (bare_key(key)) out += key;
    else append_basic(out, key);
}

void append_string(std::string& out, std::string_view raw) {
    std::string scratch;
    std::string_view s = valid_utf8(raw, scratch);
    // A literal string has no escapes at all, so it can't hold an apostrophe or any control
    // character but tab. It is chosen only when it saves escaping a quote or backslash: C:\dir is
    // written 'C:\dir', while text that also has an apostrophe falls back to the basic form.
    bool wants_escape = false, literal_ok = true;
    for (char ch : s) {
        unsigned char c = static_cast<unsigned char>(ch);
        if (ch == '"' || ch == '\\') wants_escape = true;
        if (ch == '\'' || (c < 0x20 && ch != '\t') || c == 0x7F) literal_ok = false;
    }
    if (wants_escape && literal_ok) {
        out += '\'';
        out += s;
        out += '\'';
    } else {
        append_basic(out, s);
    }
}

// Declared early because `write_array` calls it. The definition further down is in a second
// unnamed namespace, which within one source file is the same namespace.
void append_inline(std::string& out, const Value& v);

// Written under a header of its own. An empty array of tables has no element to give a header,
// so it is written as an empty array instead of vanishing.
bool is_child_table(const Value& v) {
    // Dotted tables pass this test too, so they are laid out under a header and not as dotted
    // keys.
    return (v.kind == Kind::table && v.table_form() != TableForm::inline_table) ||
           (v.is_array_of_tables() && !v.items.empty());
}

// The source text of a number or date-time is kept only while it still says the value; a value
// changed since is written from the value.
bool integer_text_matches(const Value& v) {
    // Reads the text again, with its sign, base prefix and underscores, and compares the result
    // with `integer`. "0x1F" is kept while the value is 31; once the value is 32, the caller
    // writes decimal digits instead.
    std::string_view t = v.text;
    if (t.empty()) return false;
    bool neg = false;
    if (t[0] == '+' || t[0] == '-') {
        neg = t[0] == '-';
        t.remove_prefix(1);
    }
    int base = 10;
    if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'o' || t[1] == 'b')) {
        base = t[1] == 'x' ? 16 : t[1] == 'o' ? 8 : 2;
        t.remove_prefix(2);
    }
    if (t.empty()) return false;
    unsigned __int128 mag = 0;
    for (char c : t) {
        if (c == '_') continue;
        // 99 is larger than any base, so a character that is no digit fails the test below, as
        // does a digit too high for the base.
        int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : 99;
        // The limit is 2^124 - 1, the largest value that can still take one more hexadecimal
        // digit: times 16 plus 15 it is exactly 2^128 - 1. Larger text counts as no match instead
        // of wrapping.
        if (d >= base || mag > (~static_cast<unsigned __int128>(0) >> 4)) return false;
        mag = mag * static_cast<unsigned>(base) + static_cast<unsigned>(d);
    }
    // Negating after the cast to unsigned keeps the smallest 128-bit integer well defined, as it
    // has no positive signed counterpart.
    const unsigned __int128 want = v.integer < 0 ? -static_cast<unsigned __int128>(v.integer)
                                                 : static_cast<unsigned __int128>(v.integer);
    // Zero matches with either sign, so "-0" is kept as written.
    return mag == want && (neg == (v.integer < 0) || mag == 0);
}

bool float_text_matches(const Value& v) {
    std::string clean;
    // `from_chars` takes neither underscores nor a leading plus, so both are dropped first. Losing
    // the plus in an exponent such as "1e+5" doesn't change the number.
    for (char c : v.text)
        if (c != '_' && c != '+') clean += c;
    if (clean.empty()) return false;
    std::string_view body = clean[0] == '-' ? std::string_view(clean).substr(1) : std::string_view(clean);
    bool neg = clean[0] == '-';
    // Infinity and NaN are matched by class and sign, because NaN never compares equal and its
    // bits may differ from one NaN to another.
    if (body == "inf") return std::isinf(v.floating) && std::signbit(v.floating) == neg;
    if (body == "nan") return std::isnan(v.floating) && std::signbit(v.floating) == neg;
    double parsed = 0;
    auto res = std::from_chars(clean.data(), clean.data() + clean.size(), parsed);
    if (res.ec != std::errc() || res.ptr != clean.data() + clean.size()) return false;
    // Comparing bits tells 0.0 from -0.0, which == would treat as equal.
    return std::memcmp(&parsed, &v.floating, sizeof parsed) == 0;
}

// Compares fields and not text, so another spelling of the same moment, such as a space in place
// of 'T' or a lowercase 'z', is kept as written.
bool datetime_text_matches(const Value& v) {
    std::optional<DateTime> parsed = parse_datetime(v.text);
    if (!parsed) return false;
    const DateTime& a = *parsed;
    const DateTime& b = v.datetime;
    return a.form == b.form && a.year == b.year && a.month == b.month && a.day == b.day && a.hour == b.hour &&
           a.minute == b.minute && a.second == b.second && a.nanosecond == b.nanosecond &&
           (a.form != DateTimeForm::offset_datetime || a.offset_minutes == b.offset_minutes);
}

void write_array(std::string& out, const Value& v, bool pretty) {
    // Only the outermost array is spread over lines; arrays inside its elements go through
    // `append_inline` and stay on one line. The comma after the last element is allowed in TOML
    // arrays.
    if (!pretty || v.items.size() < 2) {
        append_inline(out, v);
        return;
    }
    out += "[\n";
    for (const Value& item : v.items) {
        out += "    ";
        append_inline(out, item);
        out += ",\n";
    }
    out += "]";
}

struct Layout {
    const WriteOptions& options;
    std::string out;

    // Writes one table as a block and then recurses into its child tables. `path` works as a
    // stack: each child's key is pushed before the recursion and popped after it, so the caller
    // gets it back unchanged.
    void emit(const Value& table, std::vector<std::string>& path, bool element) {
        bool has_child = false, has_own = false;
        for (const Entry& e : table.entries()) {
            if (is_child_table(e.value)) has_child = true;
            else has_own = true;
        }
        // The root never has a header, so its block appears only if it has keys of its own. An
        // array element is printed even when empty, as its header is what makes it exist. Other
        // tables are printed if they have own keys or no children: with only a child b, a is left
        // to the header [a.b], while an empty a still gets [a].
        bool print = path.empty() ? has_own : (element || has_own || !has_child);
        if (print) {
            if (!out.empty()) out += '\n';
            if (!path.empty()) {
                out += element ? "[[" : "[";
                for (std::size_t i = 0; i < path.size(); ++i) {
                    if (i) out += '.';
                    append_key(out, path[i]);
                }
                out += element ? "]]\n" : "]\n";
            }
            // Own keys must come before any child header, since TOML assigns the lines after a
            // header to that header's table.
            for (const Entry& e : table.entries()) {
                if (is_child_table(e.value)) continue;
                append_key(out, e.key);
                out += " = ";
                if (e.value.kind == Kind::array) write_array(out, e.value, options.pretty);
                else append_inline(out, e.value);
                out += '\n';
            }
        }
        for (const Entry& e : table.entries()) {
            if (!is_child_table(e.value)) continue;
            path.push_back(e.key);
            if (e.value.kind == Kind::table) {
                emit(e.value, path, false);
            } else {
                // An element's nested tables are written before the next element begins. TOML
                // attaches [a.b] to the latest [[a]], so any other order would move them to the
                // wrong element.
                for (const Value& item : e.value.items) emit(item, path, true);
            }
            path.pop_back();
        }
    }
};

}  // namespace

std::string format_key(std::string_view key) {
    std::string out;
    append_key(out, key);
    return out;
}

// Each part is quoted on its own, so a dot inside a key is not taken for a separator: {"a", "b.c"}
// gives a."b.c".
std::string format_key_path(const std::vector<std::string>& path) {
    std::string out;
    for (std::size_t i = 0; i < path.size(); ++i) {
        if (i) out += '.';
        out += format_key(path[i]);
    }
    return out;
}

std::string format_string(std::string_view s) {
    std::string out;
    append_string(out, s);
    return out;
}

std::string format_float(double d) {
    if (std::isnan(d)) return std::signbit(d) ? "-nan" : "nan";
    if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, d);
    std::string out(buf, res.ptr);
    // `to_chars` gives the shortest text that reads back as the same double, which for 2.0 is "2".
    // The suffix keeps it from being read as an integer.
    if (out.find_first_of(".e") == std::string::npos) out += ".0";
    return out;
}

std::string format_inline(const Value& v) {
    std::string out;
    append_inline(out, v);
    return out;
}

namespace {

// Ignores how a table was made: any table met here is written in braces on the current line,
// including those inside arrays.
void append_inline(std::string& out, const Value& v) {
    switch (v.kind) {
        case Kind::string: append_string(out, v.text); return;
        case Kind::integer: {
            if (integer_text_matches(v)) {
                out += v.text;
                return;
            }
            // The 128-bit value in decimal.
            unsigned __int128 mag = v.integer < 0 ? -static_cast<unsigned __int128>(v.integer)
                                                  : static_cast<unsigned __int128>(v.integer);
            char digits[48];
            std::size_t n = 0;
            // Digits come out lowest first and are written in reverse. The loop runs at least
            // once, so zero gives "0"; a 128-bit value needs at most 39 digits.
            do {
                digits[n++] = static_cast<char>('0' + static_cast<int>(mag % 10));
                mag /= 10;
            } while (mag);
            if (v.integer < 0) out += '-';
            while (n) out += digits[--n];
            return;
        }
        case Kind::floating: out += float_text_matches(v) ? v.text : format_float(v.floating); return;
        case Kind::boolean: out += v.boolean ? "true" : "false"; return;
        case Kind::datetime: out += datetime_text_matches(v) ? v.text : format_datetime(v.datetime); return;
        case Kind::array: {
            out += '[';
            for (std::size_t i = 0; i < v.items.size(); ++i) {
                if (i) out += ", ";
                append_inline(out, v.items[i]);
            }
            out += ']';
            return;
        }
        case Kind::table: {
            if (v.entries().empty()) {
                out += "{}";
                return;
            }
            out += "{ ";
            for (std::size_t i = 0; i < v.entries().size(); ++i) {
                if (i) out += ", ";
                append_key(out, v.entries()[i].key);
                out += " = ";
                append_inline(out, v.entries()[i].value);
            }
            out += " }";
            return;
        }
    }
}

}  // namespace

std::string serialize(const Value& root, const WriteOptions& options) {
    Layout layout{options, {}};
    // A parsed tree knows roughly how long its text is.
    std::size_t hint = 0;
    // Follows the last entry or element down the tree, as that is usually where the source text
    // ends. Values built in code have zero spans, so the hint stays 0. It only sizes the buffer
    // and has no effect on the text.
    for (const Value* v = &root; v;) {
        hint = std::max({hint, v->span.end, v->body_end});
        if (!v->entries().empty()) v = &v->entries().back().value;
        else if (!v->items.empty()) v = &v->items.back();
        else v = nullptr;
    }
    // Tables may stand in the text in another order than in the tree, so the root's other entries
    // are checked as well.
    for (const Entry& e : root.entries()) hint = std::max({hint, e.value.span.end, e.value.body_end});
    layout.out.reserve(hint + hint / 4);
    std::vector<std::string> path;
    layout.emit(root, path, false);
    // The move is spelled out because `out` is a member, which a return statement would otherwise
    // copy.
    return std::move(layout.out);
}

std::string serialize_table(const Value& table, const std::vector<std::string>& path, bool element,
                            const WriteOptions& options) {
    Layout layout{options, {}};
    // `emit` pushes and pops keys on its path, so it gets a copy of the caller's.
    std::vector<std::string> p = path;
    layout.emit(table, p, element);
    return std::move(layout.out);
}

}  // namespace quorvel::toml
