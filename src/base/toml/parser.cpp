// TOML 1.1.0 parser: one pass, no backtracking, nesting bounded, hashed key lookups.
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "base/toml/document.hpp"

namespace quorvel::toml {

namespace {

// What `Parser::fail` throws and `parse` turns into a `ReadError`. It unwinds the recursive
// descent in one go, so the reading methods return plain values and need no error checks after
// each call.
struct Failure {
    std::string message;
    // Byte offset into the text. `fail` moves a position at or past the end to the text size and
    // sets `len` to 0.
    std::size_t at;
    std::size_t len;
    // Copied when the failure is raised, because the `Parts` lists that hold the current key are
    // locals of methods the exception unwinds.
    std::vector<std::string> keys;
};

// One part of a dotted key. `text` is the decoded key, while `span` covers the source with its
// quotes: `"a b"` has a text of 3 bytes and a span of 5.
struct KeyPart {
    std::string text;
    Span span;
};

using Parts = std::vector<KeyPart>;

// Besides bare keys, `number_or_datetime` uses this to find the end of a number token, since it
// covers digits, letters, `_` and `-`.
bool is_bare(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Validates UTF-8 as a whole: no overlong forms, surrogates or code points past U+10FFFF.
std::size_t invalid_utf8_at(std::string_view s) {
    // Read as unsigned bytes: plain `char` may be signed, and the comparison with 0x80 below would
    // then take lead bytes for ASCII.
    const auto* b = reinterpret_cast<const unsigned char*>(s.data());
    std::size_t n = s.size(), i = 0;
    while (i < n) {
        unsigned char c = b[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t len;
        std::uint32_t cp;
        // The lead byte gives the length and the top bits of the code point. A stray continuation
        // byte (0x80 to 0xBF) or a byte from 0xF8 up matches no pattern and is reported at its own
        // position.
        if ((c & 0xE0) == 0xC0) len = 2, cp = c & 0x1F;
        else if ((c & 0xF0) == 0xE0) len = 3, cp = c & 0x0F;
        else if ((c & 0xF8) == 0xF0) len = 4, cp = c & 0x07;
        else return i;
        // A sequence cut off by the end of the text is reported at its lead byte; the test also
        // keeps the loop below within the buffer.
        if (i + len > n) return i;
        for (std::size_t k = 1; k < len; ++k) {
            if ((b[i + k] & 0xC0) != 0x80) return i;
            cp = (cp << 6) | (b[i + k] & 0x3F);
        }
        // The length must be the shortest one for the code point: C0 80 decodes to 0 in two bytes,
        // which is below 0x80 and so refused.
        if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return i;
        i += len;
    }
    return std::string_view::npos;
}

// Writes the shortest form. 0xE9 takes the second branch and gives C3 A9. The caller must already
// have refused surrogates and values past 0x10FFFF, as `escape` does, since nothing here tests for
// them.
void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

}  // namespace

// Named, not file-local: values let it record where their entries stood in the text.
namespace detail {

// A recursive-descent reader over one cursor, `p_`. `run` goes line by line: `header` selects the
// table that later lines fill, and `keyval` reads a key, walks its dotted parts and calls `value`,
// which recurses through `array` and `inline_table`. Along the way, the byte ranges of statements,
// headers and table bodies are recorded in the tree. Errors leave through `fail`. An object serves
// for one `run`, which moves the tree out.
class Parser {
public:
    // Keeps a view of the text and a reference to the options, so both must outlive the parser.
    Parser(std::string_view src, const ParseOptions& options) : s_(src), n_(src.size()), opt_(options) {}

    // Encoding is checked for the whole text before anything is read, so the string and comment
    // readers can let bytes from 0x80 up pass without looking at them.
    Value run() {
        root_ = Value::make_table(TableForm::root);
        std::size_t bad = invalid_utf8_at(s_);
        if (bad != std::string_view::npos) fail("invalid UTF-8", bad);
        // A byte order mark is stepped over, not cut off, so spans remain offsets into the full
        // text.
        if (n_ >= 3 && s_.substr(0, 3) == "\xEF\xBB\xBF") p_ = 3;
        table_ = &root_;
        section_ = nullptr;
        bool seen_header = false;
        while (p_ < n_) {
            std::size_t line_start = p_;
            skip_ws();
            if (p_ >= n_) break;
            char c = s_[p_];
            // Comment lines directly above a statement or header belong to it.
            if (c == '#') {
                // Just the first comment line of a run sets the start; the lines after it extend
                // the run.
                if (decor_ == std::string_view::npos) decor_ = line_start;
                end_of_line();
                continue;
            }
            if (c == '\n' || c == '\r') {
                // A blank line cuts the comments above it off from what follows. A lone carriage
                // return also comes here and is refused by `end_of_line`.
                decor_ = std::string_view::npos;
                end_of_line();
                continue;
            }
            // The entry starts at its comment run, if it has one. In `a = 1`, `# x`, `[t]` on
            // three lines, the comment starts at byte 6, so the root body ends at 6 and the
            // header's range runs from 6 to 14, with the comment inside it.
            std::size_t begin = decor_ == std::string_view::npos ? line_start : decor_;
            decor_ = std::string_view::npos;
            if (c == '[') {
                // The first header ends the root table's own lines; the bodies of later tables are
                // closed in `header`.
                if (!seen_header) root_.body_end = begin;
                seen_header = true;
                header(begin);
                continue;
            }
            stmt_parts_.clear();
            Entry& e = keyval(*table_, table_depth_, stmt_parts_);
            // Runs while `parts_` still points at this statement's key, so that an error about
            // trailing text names it. The pointer is cleared afterwards, and errors on later blank
            // or comment lines then name just the table.
            end_of_line();
            parts_ = nullptr;
            // Set after `end_of_line`, so the range takes in the trailing comment and the line
            // break.
            e.stmt = {begin, p_};
        }
        if (!seen_header) root_.body_end = n_;
        // The last table has no following header to close it. This must come before `root_` is
        // moved out, because `section_` points into that tree.
        if (section_) section_->body_end = n_;
        return std::move(root_);
    }

    // The path of the current table followed by the key parts read so far, so an error halfway
    // through a dotted key still names its beginning.
    std::vector<std::string> error_keys() const {
        std::vector<std::string> keys = table_path_;
        if (parts_)
            for (const auto& part : *parts_) keys.push_back(part.text);
        return keys;
    }

private:
    // Does not return. The keys are collected here, while the `Parts` behind `parts_` is still
    // alive.
    [[noreturn]] void fail(std::string message, std::size_t at, std::size_t len = 1) {
        if (at >= n_) at = n_, len = 0;
        throw Failure{std::move(message), at, len, error_keys()};
    }

    void skip_ws() {
        while (p_ < n_ && (s_[p_] == ' ' || s_[p_] == '\t')) ++p_;
    }

    // A comment up to (not including) the line break.
    void comment() {
        // Steps over the `#`, so the caller must have seen one at `p_`.
        ++p_;
        while (p_ < n_) {
            unsigned char c = static_cast<unsigned char>(s_[p_]);
            if (c == '\n') return;
            if (c == '\r') {
                if (p_ + 1 < n_ && s_[p_ + 1] == '\n') return;
                fail("carriage return without a line feed in a comment", p_);
            }
            if ((c < 0x20 && c != '\t') || c == 0x7F) fail("control character in a comment", p_);
            ++p_;
        }
    }

    // Accepts LF or CRLF and leaves `p_` where it was otherwise. A lone carriage return gives
    // false, and callers check for it to give their own message.
    bool newline() {
        if (p_ < n_ && s_[p_] == '\n') {
            ++p_;
            return true;
        }
        if (p_ + 1 < n_ && s_[p_] == '\r' && s_[p_ + 1] == '\n') {
            p_ += 2;
            return true;
        }
        return false;
    }

    // After a statement: spaces, an optional comment, then a line break or the end.
    void end_of_line() {
        skip_ws();
        if (p_ < n_ && s_[p_] == '#') comment();
        if (p_ >= n_) return;
        if (!newline()) {
            if (s_[p_] == '\r') fail("carriage return without a line feed", p_);
            fail("expected a newline or the end of the document after this", p_);
        }
    }

    // Blank space inside arrays and inline tables: spaces, line breaks and comments.
    void skip_blank() {
        // Stops at the first byte that is not blank or at the end of the text, so callers must
        // test `p_ < n_` before they look at a byte.
        for (;;) {
            skip_ws();
            if (p_ >= n_) return;
            if (s_[p_] == '#') {
                comment();
                continue;
            }
            if (!newline()) {
                if (s_[p_] == '\r') fail("carriage return without a line feed", p_);
                return;
            }
        }
    }

    // The bound itself is allowed: with the default of 128, level 128 passes and level 129 fails.
    // Containers are checked before the recursion into them, which also bounds the call stack.
    void check_depth(std::size_t depth) {
        if (depth > opt_.max_depth) fail("nesting too deep (more than " + std::to_string(opt_.max_depth) + " levels)", p_);
    }

    // Every key part and value read counts against the bound, so memory stays in proportion to it.
    void count_value() {
        // `a.b = [1, 2]` counts five: two key parts, the array and its two elements.
        if (++values_ > opt_.max_values)
            fail("too many keys and values (more than " + std::to_string(opt_.max_values) + ")", p_);
    }

    // Reads one bare or quoted part and leaves `p_` right after it. A quoted key may be empty, a
    // bare one has at least one character.
    KeyPart simple_key() {
        count_value();
        KeyPart k;
        std::size_t start = p_;
        if (p_ >= n_) fail("expected a key", p_);
        char c = s_[p_];
        if (c == '"') {
            // Tested before `basic_string`, which would take the first two quotes for an empty key
            // and leave the third to cause a less fitting error.
            if (s_.substr(p_, 3) == "\"\"\"") fail("multi-line strings are not allowed as keys", p_, 3);
            k.text = basic_string();
        } else if (c == '\'') {
            if (s_.substr(p_, 3) == "'''") fail("multi-line strings are not allowed as keys", p_, 3);
            k.text = literal_string();
        } else if (is_bare(c)) {
            while (p_ < n_ && is_bare(s_[p_])) ++p_;
            k.text.assign(s_.substr(start, p_ - start));
        } else {
            fail("invalid key", p_);
        }
        k.span = {start, p_};
        return k;
    }

    // Appends the parts of a possibly dotted key to `parts`, with blanks allowed around the dots.
    // They are added as they are read, so `error_keys` sees the ones already complete.
    void key(Parts& parts) {
        parts.push_back(simple_key());
        for (;;) {
            std::size_t save = p_;
            skip_ws();
            if (p_ < n_ && s_[p_] == '.') {
                ++p_;
                skip_ws();
                // A key alone may not nest deeper than the bound: checked per part, so that a
                // long dotted key fails before all of its parts are held.
                check_depth(parts.size() + 1);
                parts.push_back(simple_key());
            } else {
                // Blanks not followed by a dot are given back, so `p_` ends directly behind the
                // last part and callers skip the blanks themselves.
                p_ = save;
                return;
            }
        }
    }

    // Reads `key = value` into `table`, which is nested `depth` levels deep (0 for the root), and
    // returns the new entry. The reference is good until the next insert into the same table. In
    // `[t]`, `x = [[1]]` puts the key at level 2, the outer array at 3 and the inner one at 4.
    Entry& keyval(Value& table, std::size_t depth, Parts& parts) {
        parts_ = &parts;
        key(parts);
        check_depth(depth + parts.size());
        skip_ws();
        if (p_ >= n_ || s_[p_] != '=') fail("expected `=` after a key", p_);
        ++p_;
        skip_ws();
        Value* target = &table;
        // Walks all parts but the last, creating dotted tables where none exist. Tables of the
        // dotted form can be entered again, so `a.b = 1` followed by `a.c = 2` works, while a
        // table with a header, an implicit one or an inline one is refused.
        for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
            Value* child = target->find(parts[i].text);
            if (!child) {
                Value t = Value::make_table(TableForm::dotted);
                t.span = parts[i].span;
                child = &target->insert(parts[i].text, std::move(t));
                target->entries_.back().key_span = parts[i].span;
                // The start of the whole dotted key, not of this part: for `a.b.c`, the entries of
                // `a`, `b` and `c` all get the position of `a`.
                target->entries_.back().path_begin = parts[0].span.begin;
            } else if (!(child->kind == Kind::table && child->table_form() == TableForm::dotted)) {
                fail(child->kind == Kind::table ? "cannot add keys to table `" + text_in_message(parts[i].text) + "` with dotted keys"
                                                : "key `" + text_in_message(parts[i].text) + "` is not a table",
                     parts[i].span.begin, parts[i].span.end - parts[i].span.begin);
            }
            target = child;
        }
        const KeyPart& last = parts.back();
        // Checked before the value is read, so a duplicate is reported at the key even if its
        // value is malformed too.
        if (target->find(last.text)) fail("duplicate key `" + text_in_message(last.text) + "`", last.span.begin, last.span.end - last.span.begin);
        // The value is built apart from the tree and inserted when complete, so `target` stays
        // valid across the recursion.
        Value v = value(depth + parts.size());
        target->insert(last.text, std::move(v));
        Entry& e = target->entries_.back();
        e.key_span = last.span;
        e.path_begin = parts[0].span.begin;
        return e;
    }

    // Reads `[a.b]` or `[[a.b]]` and makes that table current. `line_start` is where the comments
    // belonging to the header begin, or the header's own line if there are none.
    void header(std::size_t line_start) {
        std::size_t start = p_;
        // The two brackets must touch: `[ [a]]` is read as a plain header whose key starts with
        // `[`, and fails there.
        bool aot = s_.substr(p_, 2) == "[[";
        p_ += aot ? 2 : 1;
        skip_ws();
        Parts parts;
        parts_ = &parts;
        // Cleared before the key is read, so an error in this header names its own keys without
        // those of the previous table.
        table_path_.clear();
        key(parts);
        skip_ws();
        if (aot ? s_.substr(p_, 2) != "]]" : (p_ >= n_ || s_[p_] != ']'))
            fail(aot ? "expected `]]` to close the array-of-tables header" : "expected `]` to close the table header", p_);
        p_ += aot ? 2 : 1;
        Span span{start, p_};
        check_depth(parts.size());
        // The previous table's body ends where this header's comments begin. It is closed before
        // the walk below changes the tree, since inserts may move the table `section_` points to.
        if (section_) section_->body_end = line_start;

        // Starts again from the root each time, because header paths are absolute and not relative
        // to the table before.
        Value* cur = &root_;
        // Missing tables on the way are created as implicit, and existing ones are entered unless
        // they are inline. An array of tables stands for its last element, so `[a.b]` after two
        // `[[a]]` headers puts `b` in the second one.
        for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
            Value* child = cur->find(parts[i].text);
            if (!child) {
                Value t = Value::make_table(TableForm::implicit);
                t.span = span;
                child = &cur->insert(parts[i].text, std::move(t));
                cur->entries_.back().key_span = parts[i].span;
            } else if (child->kind == Kind::table) {
                if (child->table_form() == TableForm::inline_table)
                    fail("cannot extend inline table `" + text_in_message(parts[i].text) + "`", parts[i].span.begin,
                         parts[i].span.end - parts[i].span.begin);
            } else if (child->is_array_of_tables()) {
                child = &child->items.back();
            } else {
                fail("key `" + text_in_message(parts[i].text) + "` is not a table", parts[i].span.begin,
                     parts[i].span.end - parts[i].span.begin);
            }
            cur = child;
        }
        const KeyPart& last = parts.back();
        Value* child = cur->find(last.text);
        Value* section = nullptr;
        if (aot) {
            if (!child) {
                Value arr = Value::make_array_of_tables();
                arr.span = span;
                child = &cur->insert(last.text, std::move(arr));
                cur->entries_.back().key_span = last.span;
            } else if (!child->is_array_of_tables()) {
                // Just an array begun by a `[[...]]` header can grow here; an ordinary table or
                // value under the same key is refused.
                fail("cannot define `" + text_in_message(last.text) + "` as an array of tables: it is already defined", last.span.begin,
                     last.span.end - last.span.begin);
            }
            // A repeated `[[a]]` is not a duplicate: each one appends a fresh table, which becomes
            // the current one.
            Value t = Value::make_table(TableForm::header);
            t.span = span;
            child->items.push_back(std::move(t));
            section = &child->items.back();
        } else {
            if (!child) {
                Value t = Value::make_table(TableForm::header);
                t.span = span;
                section = &cur->insert(last.text, std::move(t));
                cur->entries_.back().key_span = last.span;
            } else if (child->kind == Kind::table && child->table_form() == TableForm::implicit) {
                // `[a.b]` followed by `[a]` is valid: the first header made `a` implicit, and this
                // one turns it into a real table and takes over its span. A second `[a]` then
                // finds the header form and fails as a duplicate.
                child->form = static_cast<std::uint8_t>(TableForm::header);
                child->span = span;
                section = child;
            } else {
                fail("duplicate table `" + text_in_message(last.text) + "`", last.span.begin, last.span.end - last.span.begin);
            }
        }
        end_of_line();
        section->header = {line_start, p_};
        // Provisional: the next header, or the end of `run`, sets the final position.
        section->body_end = n_;
        section_ = section;
        table_ = section;
        table_depth_ = parts.size();
        // The part texts are moved out, so `parts_` has to be cleared before anything can ask for
        // the error keys again.
        for (auto& part : parts) table_path_.push_back(std::move(part.text));
        parts_ = nullptr;
    }

    // The first byte picks the reader, with no second attempt if that one fails. `depth` is the
    // level of whatever holds the value; an array or inline table adds one of its own.
    Value value(std::size_t depth) {
        if (p_ >= n_) fail("expected a value", p_);
        count_value();
        char c = s_[p_];
        std::size_t start = p_;
        Value v;
        switch (c) {
            case '"':
                v.kind = Kind::string;
                v.text = s_.substr(p_, 3) == "\"\"\"" ? ml_basic_string() : basic_string();
                break;
            case '\'':
                v.kind = Kind::string;
                v.text = s_.substr(p_, 3) == "'''" ? ml_literal_string() : literal_string();
                break;
            case '[':
                check_depth(depth + 1);
                v = array(depth + 1);
                break;
            case '{':
                check_depth(depth + 1);
                v = inline_table(depth + 1);
                break;
            case 't':
            case 'f':
                // Just the word itself is matched: `truex` yields true and leaves `x` for the
                // caller, which expects a separator or the line's end and fails.
                if (s_.substr(p_, 4) == "true") {
                    v.kind = Kind::boolean;
                    v.boolean = true;
                    p_ += 4;
                } else if (s_.substr(p_, 5) == "false") {
                    v.kind = Kind::boolean;
                    p_ += 5;
                } else {
                    fail("invalid value", p_);
                }
                break;
            default:
                v = number_or_datetime();
                break;
        }
        // Set last, because the container and number branches replace `v` as a whole.
        v.span = {start, p_};
        return v;
    }

    // Elements may be of mixed kinds. A comma leads back to the top of the loop, where `]` is
    // accepted, so `[1, ]` is valid; `[,]` fails because `value` finds no value at the comma.
    Value array(std::size_t depth) {
        Value arr = Value::make_array();
        ++p_;
        for (;;) {
            skip_blank();
            if (p_ < n_ && s_[p_] == ']') break;
            arr.items.push_back(value(depth));
            skip_blank();
            if (p_ < n_ && s_[p_] == ',') {
                ++p_;
                continue;
            }
            if (p_ < n_ && s_[p_] == ']') break;
            fail("expected `,` or `]` in an array", p_);
        }
        ++p_;
        return arr;
    }

    // Keys go through `keyval`, so dotted keys and the duplicate check work as in a standard
    // table. Line breaks, comments and a trailing comma are accepted, as in arrays.
    Value inline_table(std::size_t depth) {
        Value t = Value::make_table(TableForm::inline_table);
        ++p_;
        // `keyval` points `parts_` at the local list of each pair. The outer key is put back after
        // it, or `parts_` would dangle once that list is destroyed.
        const Parts* outer = parts_;
        for (;;) {
            skip_blank();
            if (p_ < n_ && s_[p_] == '}') break;
            Parts parts;
            keyval(t, depth, parts);
            parts_ = outer;
            skip_blank();
            if (p_ < n_ && s_[p_] == ',') {
                ++p_;
                continue;
            }
            if (p_ < n_ && s_[p_] == '}') break;
            fail("expected `,` or `}` in an inline table", p_);
        }
        ++p_;
        parts_ = outer;
        return t;
    }

    // Characters not allowed raw in strings (tab is allowed; line breaks are handled by callers).
    static bool bad_control(unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7F; }

    // Called with `p_` on the backslash; leaves it after the escape and appends the decoded bytes
    // to `out`.
    void escape(std::string& out) {
        std::size_t at = p_;
        ++p_;
        if (p_ >= n_) fail("unterminated escape", at);
        char c = s_[p_++];
        switch (c) {
            case 'b': out += '\b'; return;
            case 't': out += '\t'; return;
            case 'n': out += '\n'; return;
            case 'f': out += '\f'; return;
            case 'r': out += '\r'; return;
            case 'e': out += '\x1B'; return;
            case '"': out += '"'; return;
            case '\\': out += '\\'; return;
            case 'x':
            case 'u':
            case 'U': {
                std::size_t len = c == 'x' ? 2 : c == 'u' ? 4 : 8;
                std::uint32_t cp = 0;
                for (std::size_t i = 0; i < len; ++i) {
                    if (p_ >= n_) fail("incomplete escape", at, 2);
                    char h = s_[p_++];
                    int d = is_digit(h) ? h - '0' : (h >= 'a' && h <= 'f') ? h - 'a' + 10 : (h >= 'A' && h <= 'F') ? h - 'A' + 10 : -1;
                    if (d < 0) fail("invalid hexadecimal digit in an escape", p_ - 1);
                    cp = cp * 16 + static_cast<std::uint32_t>(d);
                }
                if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
                    fail("escape is not a Unicode scalar value", at, p_ - at);
                append_utf8(out, cp);
                return;
            }
            default:
                fail("invalid escape sequence", at, 2);
        }
    }

    // Copies stretches without escapes in one piece and stops just for a quote, a backslash or a
    // control character. If the text ends first, the error points at the opening quote.
    std::string basic_string() {
        std::string out;
        std::size_t open = p_++;
        for (;;) {
            std::size_t run = p_;
            while (p_ < n_) {
                unsigned char c = static_cast<unsigned char>(s_[p_]);
                if (c == '"' || c == '\\' || bad_control(c)) break;
                ++p_;
            }
            out.append(s_.data() + run, p_ - run);
            if (p_ >= n_) fail("unterminated string", open);
            char c = s_[p_];
            if (c == '"') {
                ++p_;
                return out;
            }
            if (c == '\\') {
                escape(out);
                continue;
            }
            fail(c == '\n' || c == '\r' ? "line break in a single-line string" : "control character in a string", p_);
        }
    }

    // Backslashes are ordinary characters here, so the content is a single slice of the source.
    std::string literal_string() {
        std::size_t open = p_++;
        std::size_t run = p_;
        while (p_ < n_) {
            unsigned char c = static_cast<unsigned char>(s_[p_]);
            if (c == '\'') {
                std::string out(s_.substr(run, p_ - run));
                ++p_;
                return out;
            }
            if (bad_control(c))
                fail(c == '\n' || c == '\r' ? "line break in a single-line string" : "control character in a string", p_);
            ++p_;
        }
        fail("unterminated string", open);
    }

    // Closing run of quotes: 3 close the string, up to 2 more belong to the content.
    bool close_ml(char q, std::string& out) {
        std::size_t k = 0;
        while (p_ + k < n_ && s_[p_ + k] == q) ++k;
        // One or two quotes are content and the string goes on. With four in a row, one is content
        // and three close the string; a run of six or more fails at the sixth.
        if (k < 3) {
            out.append(k, q);
            p_ += k;
            return false;
        }
        if (k > 5) fail("too many quotes at the end of a multi-line string", p_ + 5);
        out.append(k - 3, q);
        p_ += k;
        return true;
    }

    std::string ml_basic_string() {
        std::string out;
        std::size_t open = p_;
        p_ += 3;
        // A line break right after the opening quotes is not part of the string.
        newline();
        for (;;) {
            std::size_t run = p_;
            while (p_ < n_) {
                unsigned char c = static_cast<unsigned char>(s_[p_]);
                if (c == '"' || c == '\\' || c == '\r' || (bad_control(c) && c != '\n')) break;
                ++p_;
            }
            out.append(s_.data() + run, p_ - run);
            if (p_ >= n_) fail("unterminated multi-line string", open, 3);
            char c = s_[p_];
            if (c == '"') {
                if (close_ml('"', out)) return out;
            } else if (c == '\\') {
                // A backslash with nothing but blanks up to the line break joins lines: the break
                // and all blanks and empty lines after it are dropped. `p_` moves just when a
                // break is found, so otherwise `escape` still starts at the backslash.
                std::size_t q = p_ + 1;
                while (q < n_ && (s_[q] == ' ' || s_[q] == '\t')) ++q;
                if (q < n_ && (s_[q] == '\n' || s_[q] == '\r')) {
                    p_ = q;
                    if (!newline()) fail("carriage return without a line feed", p_);
                    for (;;) {
                        skip_ws();
                        if (!newline()) break;
                    }
                } else {
                    escape(out);
                }
            } else if (c == '\r') {
                if (!newline()) fail("carriage return without a line feed", p_);
                // Line breaks keep the form they have in the source: CRLF is added here, while a
                // lone LF is copied with the run above.
                out += "\r\n";
            } else {
                fail("control character in a string", p_);
            }
        }
    }

    std::string ml_literal_string() {
        std::string out;
        std::size_t open = p_;
        p_ += 3;
        newline();
        for (;;) {
            std::size_t run = p_;
            while (p_ < n_) {
                unsigned char c = static_cast<unsigned char>(s_[p_]);
                if (c == '\'' || c == '\r' || (bad_control(c) && c != '\n')) break;
                ++p_;
            }
            out.append(s_.data() + run, p_ - run);
            if (p_ >= n_) fail("unterminated multi-line string", open, 3);
            char c = s_[p_];
            if (c == '\'') {
                if (close_ml('\'', out)) return out;
            } else if (c == '\r') {
                if (!newline()) fail("carriage return without a line feed", p_);
                out += "\r\n";
            } else {
                fail("control character in a string", p_);
            }
        }
    }

    // Digits with single underscores between them; returns false on a misplaced underscore.
    static bool digit_run(std::string_view t, std::size_t& i, bool (*ok)(char)) {
        // Advances `i` past the digits and stops at the first other character, which the caller
        // must judge. `1_000` passes; an empty run, `_1`, `1_` and `1__0` give false.
        std::size_t start = i;
        bool prev_digit = false;
        while (i < t.size()) {
            if (ok(t[i])) {
                prev_digit = true;
            } else if (t[i] == '_') {
                if (!prev_digit || i + 1 >= t.size() || !ok(t[i + 1])) return false;
                prev_digit = false;
            } else {
                break;
            }
            ++i;
        }
        return i > start && prev_digit;
    }

    // Cuts out the whole token first and judges it afterwards, so an error such as the one for
    // `12abc` marks all of it. The kinds are told apart in order: date or time, `inf` and `nan`,
    // prefixed integers, then decimal integers and floats.
    Value number_or_datetime() {
        std::size_t start = p_;
        // A date starts with four digits and a dash; a time with two digits and a colon.
        bool date = p_ + 4 < n_ && is_digit(s_[p_]) && is_digit(s_[p_ + 1]) && is_digit(s_[p_ + 2]) &&
                    is_digit(s_[p_ + 3]) && s_[p_ + 4] == '-';
        bool time = p_ + 2 < n_ && is_digit(s_[p_]) && is_digit(s_[p_ + 1]) && s_[p_ + 2] == ':';
        if (date || time) {
            auto in_set = [](char c) {
                return is_digit(c) || c == '-' || c == ':' || c == '.' || c == '+' || c == 'T' || c == 't' ||
                       c == 'Z' || c == 'z';
            };
            while (p_ < n_ && in_set(s_[p_])) ++p_;
            // A blank may stand between date and time, as in `1979-05-27 07:32:00`. It is taken
            // just after a full ten-character date and before a digit, so a date followed by
            // blanks and a comment ends at the date.
            if (date && p_ - start == 10 && p_ + 1 < n_ && s_[p_] == ' ' && is_digit(s_[p_ + 1])) {
                ++p_;
                while (p_ < n_ && in_set(s_[p_])) ++p_;
            }
            std::string_view t = s_.substr(start, p_ - start);
            auto dt = parse_datetime(t);
            if (!dt) fail("invalid date-time", start, t.size());
            Value v;
            v.kind = Kind::datetime;
            v.form = static_cast<std::uint8_t>(dt->form);
            v.datetime = *dt;
            v.text.assign(t);
            return v;
        }
        while (p_ < n_ && (is_bare(s_[p_]) || s_[p_] == '+' || s_[p_] == '.')) ++p_;
        std::string_view t = s_.substr(start, p_ - start);
        // Reached for a byte that cannot begin a value, such as a comma or a closing bracket.
        if (t.empty()) fail("expected a value", start);
        auto bad = [&](const char* what) { fail(what, start, t.size()); };
        Value v;
        // The source spelling, with sign, prefix and underscores, is kept next to the number.
        v.text.assign(t);
        std::size_t i = 0;
        bool neg = false;
        if (t[0] == '+' || t[0] == '-') {
            neg = t[0] == '-';
            i = 1;
        }
        std::string_view body = t.substr(i);
        if (body == "inf" || body == "nan") {
            v.kind = Kind::floating;
            v.floating = body == "inf" ? (neg ? -HUGE_VAL : HUGE_VAL) : (neg ? -std::nan("") : std::nan(""));
            return v;
        }
        // Needs at least one character after the prefix: a bare `0x` falls through to the decimal
        // branch and fails there as an invalid number.
        if (body.size() > 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'o' || body[1] == 'b')) {
            if (i) bad("a sign is not allowed on a hexadecimal, octal or binary integer");
            int base = body[1] == 'x' ? 16 : body[1] == 'o' ? 8 : 2;
            bool (*ok)(char) = base == 16 ? +[](char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
                               : base == 8 ? +[](char c) { return c >= '0' && c <= '7'; }
                                           : +[](char c) { return c == '0' || c == '1'; };
            std::size_t j = 2;
            // `digit_run` may stop early at a foreign character, so reaching the end of the token
            // is checked separately; `0x1G` fails on that.
            if (!digit_run(body, j, ok) || j != body.size()) bad("invalid integer");
            return integer(v, body.substr(2), base, false, start, t.size());
        }
        std::size_t j = 0;
        if (!digit_run(body, j, is_digit)) bad("invalid number");
        std::string_view int_part = body.substr(0, j);
        // The sign is already off, so `0` and `-0` pass, while `01` and `0_1` fail. Exponents are
        // not tested for this: `1e06` is valid.
        if (int_part.size() > 1 && int_part[0] == '0') bad("leading zeros are not allowed");
        bool is_float = false;
        if (j < body.size() && body[j] == '.') {
            ++j;
            // Digits are required on both sides of the dot: `1.` fails here and `.5` already
            // failed at the integer part.
            if (!digit_run(body, j, is_digit)) bad("invalid float");
            is_float = true;
        }
        if (j < body.size() && (body[j] == 'e' || body[j] == 'E')) {
            ++j;
            if (j < body.size() && (body[j] == '+' || body[j] == '-')) ++j;
            if (!digit_run(body, j, is_digit)) bad("invalid float exponent");
            is_float = true;
        }
        if (j != body.size()) bad("invalid number");
        if (!is_float) return integer(v, int_part, 10, neg, start, t.size());
        // `std::from_chars` takes neither underscores nor a leading plus, so both are dropped:
        // `+1_0.5e+3` becomes `10.5e3`. A minus stays.
        std::string clean;
        clean.reserve(t.size());
        for (char c : t)
            if (c != '_' && c != '+') clean += c;
        v.kind = Kind::floating;
        auto res = std::from_chars(clean.data(), clean.data() + clean.size(), v.floating);
        if (res.ec == std::errc::result_out_of_range) {
            // Too small rounds to zero; too large has no binary64 value at all.
            v.floating = std::strtod(clean.c_str(), nullptr);
            if (std::isinf(v.floating)) fail("float overflow", start, t.size());
        } else if (res.ec != std::errc() || res.ptr != clean.data() + clean.size()) {
            bad("invalid float");
        }
        return v;
    }

    // Takes digits already checked for `base`, with underscores possibly among them. The magnitude
    // is built unsigned and the sign applied at the end. `v` is moved from, so callers return the
    // result at once.
    Value integer(Value& v, std::string_view digits, int base, bool neg, std::size_t start, std::size_t len) {
        unsigned __int128 mag = 0;
        const unsigned __int128 limit = ~static_cast<unsigned __int128>(0);
        for (char c : digits) {
            if (c == '_') continue;
            unsigned d = is_digit(c) ? unsigned(c - '0') : (c >= 'a' && c <= 'f') ? unsigned(c - 'a' + 10) : unsigned(c - 'A' + 10);
            // Tests before multiplying: `mag * base + d` fits exactly when `mag` is at most
            // `(limit - d) / base`, rounded down. Testing afterwards would be too late, as
            // unsigned arithmetic wraps silently.
            if (mag > (limit - d) / static_cast<unsigned>(base)) fail("integer overflow", start, len);
            mag = mag * static_cast<unsigned>(base) + d;
        }
        const unsigned __int128 i128_max = limit >> 1;
        const unsigned __int128 max = opt_.wide_integers ? i128_max : static_cast<unsigned __int128>(INT64_MAX);
        // Negative numbers reach one further than positive ones: -9223372036854775808 is accepted
        // without wide integers, +9223372036854775808 is not.
        if (mag > max + (neg ? 1 : 0)) fail(opt_.wide_integers ? "integer overflow" : "integer out of the 64-bit range", start, len);
        v.kind = Kind::integer;
        // Subtracts one before the conversion and one after it, because the magnitude of the
        // lowest 128-bit value, 2^127, does not fit the signed type while 2^127 - 1 does.
        v.integer = neg ? -static_cast<__int128>(mag - 1) - 1 : static_cast<__int128>(mag);
        // For `-0`, `mag - 1` wraps around, so the result is set to zero outright.
        if (neg && mag == 0) v.integer = 0;
        return std::move(v);
    }

    std::string_view s_;
    std::size_t n_;
    std::size_t p_ = 0;
    const ParseOptions& opt_;
    Value root_;
    // The table that receives key lines: `root_` until the first header, then the table of the
    // latest one. It points into the tree, and `header` finds it anew each time.
    Value* table_ = nullptr;
    // The table whose `body_end` is still open; null until the first header, as the root's end is
    // set separately.
    Value* section_ = nullptr;
    std::size_t table_depth_ = 0;
    std::size_t values_ = 0;
    std::vector<std::string> table_path_;
    // The key being read, for `error_keys`; null between statements. It does not own the list, so
    // whoever sets it must reset it before the list goes away.
    const Parts* parts_ = nullptr;
    Parts stmt_parts_;
    // Start of the comment lines directly above the cursor's line; `npos` when there are none.
    std::size_t decor_ = std::string_view::npos;
};

}  // namespace detail

// The boundary where the parser's exception becomes a returned error; a partly built tree is
// discarded with the parser. Other exceptions, such as a failed allocation, pass through.
ReadResult<Value> parse(std::string_view text, const ParseOptions& options) {
    detail::Parser parser(text, options);
    try {
        return parser.run();
    } catch (const Failure& f) {
        ReadError err;
        err.message = f.message;
        err.span = Span{f.at, f.at + f.len};
        err.keys = f.keys;
        // Copies the text, since `text` is just a view that the error may outlive.
        err.source.assign(text);
        return err;
    }
}

}  // namespace quorvel::toml
