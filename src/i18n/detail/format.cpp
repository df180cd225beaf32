// Formatting a catalogue entry's tokens with a message's values.
#include "i18n/detail/format.hpp"

#include <cstdio>
#include <vector>

#include "base/debug_quote.hpp"
#include "base/utf8.hpp"
#include "i18n/detail/catalog_data.hpp"
#include "i18n/lookup.hpp"
#include "i18n/text_helpers.hpp"

namespace quorvel::i18n::detail {
namespace {

// Builds the text of a catalogue entry from its template and a message's values. catalog_text
// finds the entry and returns fixed text as a borrowed view; other entries go through format_entry
// to render. render copies plain characters and passes each brace token to render_token, which
// inserts a value, calls a helper, pulls in another entry or picks a branch and renders that in
// turn. The two functions thus recurse into each other, appending to an output string and raising
// the depth by one per token.
constexpr int kMaxDepth = 8;  // bounds reference cycles in the data

// Unlike std::isdigit this ignores the locale and is defined for negative char values, which UTF-8
// bytes can be.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Index of the "}" closing the "{" at `open`, counting nested braces; npos when unclosed.
std::size_t closing_brace(std::string_view text, std::size_t open) {
    // In "{0|{1}|x}" the inner brace takes the depth from 2 to 1, so the search goes on and
    // returns 8.
    int depth = 0;
    for (std::size_t i = open; i < text.size(); ++i) {
        if (text[i] == '{') ++depth;
        if (text[i] == '}' && --depth == 0) return i;
    }
    return std::string_view::npos;
}

// Splits at "|" outside nested braces.
std::vector<std::string_view> split_branches(std::string_view text) {
    // There is always at least one piece, so callers may read the first without a check. Empty
    // pieces are kept: "|s" gives "" and "s".
    std::vector<std::string_view> parts;
    int depth = 0;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '{') ++depth;
        if (text[i] == '}') --depth;
        if (text[i] == '|' && depth == 0) {
            parts.push_back(text.substr(start, i - start));
            start = i + 1;
        }
    }
    parts.push_back(text.substr(start));
    return parts;
}

// Consumes the digits from the caller's view, leaving what follows for the caller to inspect:
// "12:q" returns 12 and leaves ":q". Without digits it returns 0 and leaves the view as it was.
std::size_t parse_index(std::string_view& text) {
    std::size_t n = 0;
    while (!text.empty() && is_digit(text.front())) {
        n = n * 10 + static_cast<std::size_t>(text.front() - '0');
        text.remove_prefix(1);
    }
    return n;
}

// A template may name a value the message lacks; the null returned for it is handled by each
// reader below.
const MsgArg* arg_at(std::span<const MsgArg> args, std::size_t i) { return i < args.size() ? &args[i] : nullptr; }

std::string plain(const MsgArg* a) {
    if (!a) return {};
    switch (a->kind()) {
    case MsgArg::Kind::text: return std::string(a->text());
    case MsgArg::Kind::optional_text: return a->present() ? std::string(a->text()) : std::string();
    case MsgArg::Kind::unsigned_int: return std::to_string(a->unsigned_value());
    case MsgArg::Kind::signed_int: return std::to_string(a->signed_value());
    case MsgArg::Kind::boolean: return a->flag() ? "true" : "false";
    }
    return {};
}


// Numbers choose the first branch only for exactly 1, which suits singular and plural: "{0}
// file{0||s}" gives "1 file", "2 files" and "0 files".
bool chooses_first(const MsgArg* a) {
    if (!a) return false;
    switch (a->kind()) {
    case MsgArg::Kind::text: return !a->text().empty();
    case MsgArg::Kind::optional_text: return a->present();
    case MsgArg::Kind::unsigned_int: return a->unsigned_value() == 1;
    case MsgArg::Kind::signed_int: return a->signed_value() == 1;
    case MsgArg::Kind::boolean: return a->flag();
    }
    return false;
}

// Non-zero, true, present or non-empty.
bool truthy(const MsgArg* a) {
    if (!a) return false;
    switch (a->kind()) {
    case MsgArg::Kind::text: return !a->text().empty();
    // Present but empty text is false here, whereas chooses_first goes by presence alone.
    case MsgArg::Kind::optional_text: return a->present() && !a->text().empty();
    case MsgArg::Kind::unsigned_int: return a->unsigned_value() != 0;
    case MsgArg::Kind::signed_int: return a->signed_value() != 0;
    case MsgArg::Kind::boolean: return a->flag();
    }
    return false;
}

// Negative values become 0, and so do text and missing values, so a comparison such as "<1" holds
// for them.
std::uint64_t number(const MsgArg* a) {
    if (!a) return 0;
    if (a->kind() == MsgArg::Kind::unsigned_int) return a->unsigned_value();
    if (a->kind() == MsgArg::Kind::signed_int) return a->signed_value() < 0 ? 0 : a->signed_value();
    if (a->kind() == MsgArg::Kind::boolean) return a->flag() ? 1 : 0;
    return 0;
}

// `spec` is a helper name followed by argument indices, as in "compact_count:0". An unknown name
// gives an empty string.
std::string helper(std::string_view spec, UiLanguage language, std::span<const MsgArg> args) {
    auto parts = std::vector<std::string_view>{};
    for (std::size_t at; (at = spec.find(':')) != std::string_view::npos; spec.remove_prefix(at + 1)) {
        parts.push_back(spec.substr(0, at));
    }
    // The loop stops with the last piece still in `spec`; adding it here means parts[0] exists
    // even without a colon.
    parts.push_back(spec);
    auto value = [&](std::size_t i) {
        if (i >= parts.size()) return static_cast<const MsgArg*>(nullptr);
        std::string_view p = parts[i];
        return arg_at(args, parse_index(p));
    };
    std::string_view name = parts[0];
    if (name == "team_summary") return team_summary(language, number(value(1)), number(value(2)));
    if (name == "skills_loaded_summary") {
        const MsgArg* flag = value(3);
        return skills_loaded_summary(language, number(value(1)), number(value(2)), flag && chooses_first(flag));
    }
    if (name == "compact_count") return compact_count(number(value(1)));
    if (name == "compact_token_count") return compact_token_count(number(value(1)));
    if (name == "join_lines") {
        // A value holding one item per line, joined the way the language lists things.
        const MsgArg* items = value(1);
        std::string_view rest = items ? items->text() : std::string_view();
        std::string joined;
        // "a\nb" becomes "a, b" in English. A final newline leaves `rest` empty and ends the loop,
        // so it adds no separator, while an empty line in the middle does.
        for (bool first = true; !rest.empty() || first; first = false) {
            std::size_t nl = rest.find('\n');
            if (!first) joined += language == UiLanguage::Chinese ? "\u3001" : ", ";
            joined += rest.substr(0, nl);
            rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
            if (nl == std::string_view::npos) break;
        }
        return joined;
    }
    return {};
}

// Declared ahead because render_token and render call each other.
void render(std::string& out, Book book, UiLanguage language, std::string_view text,
            std::span<const MsgArg> args, int depth);

const CatalogEntry* entry_of(Book book, UiLanguage language, std::size_t id) {
    bool zh = language == UiLanguage::Chinese;
    const CatalogEntry* table = book == Book::msg ? (zh ? kMsgZh : kMsgEn) : (zh ? kTextZh : kTextEn);
    std::size_t count = book == Book::msg ? kMsgIdCount : kTextMsgIdCount;
    return id < count ? &table[id] : nullptr;
}

// `token` is the text between the braces and is never empty, because render calls this only after
// seeing a digit, "@" or "=" behind the brace.
void render_token(std::string& out, Book book, UiLanguage language, std::string_view token,
                  std::span<const MsgArg> args, int depth) {
    if (token.front() == '@') {
        // Entries that refer to each other would recurse without end; at the limit the reference
        // simply adds nothing. Nested branches use up depth too.
        if (depth >= kMaxDepth || token.size() < 3) return;
        Book target = token[1] == 'T' ? Book::text : Book::msg;
        std::string_view digits = token.substr(2);
        const CatalogEntry* entry = entry_of(target, language, parse_index(digits));
        if (!entry) return;
        std::string text;
        if (entry->templated) {
            // The referenced entry gets the same values, so its "{0}" is the outer message's first
            // value.
            render(text, target, language, entry->text, args, depth);
        } else {
            text = entry->text;
        }
        // A TextMsg is looked up as tr_text_in does it: its placeholders expanded here already.
        if (target == Book::text) text = expand_ui_placeholders(UiText::owned(std::move(text))).into_string();
        out += text;
        return;
    }
    if (token.front() == '=') {
        out += helper(token.substr(1), language, args);
        return;
    }
    // What follows the index selects the form; a suffix not handled below adds nothing.
    std::string_view rest = token;
    const MsgArg* a = arg_at(args, parse_index(rest));
    if (rest.empty()) {
        out += plain(a);
    } else if (rest == ":q") {
        out += debug_quoted(plain(a));
    } else if (rest.starts_with(":w")) {
        rest.remove_prefix(2);
        std::string value = plain(a);
        // The width counts scalars, not bytes: "{0:w5}" with "ab" adds three spaces. Longer values
        // are not cut.
        std::size_t width = parse_index(rest), shown = utf8::scalar_count(value);
        out += value;
        if (shown < width) out.append(width - shown, ' ');
    } else if (rest.front() == '|' || rest.front() == '?' || rest.front() == '=' || rest.front() == '<') {
        bool first = false;
        if (rest.front() == '|') {
            first = chooses_first(a);
        } else if (rest.front() == '?') {
            first = truthy(a);
            rest.remove_prefix(1);
        } else {
            // "{0=0|none|some}" compares value 0 with 0 and picks "none" on a match;
            // "{0<2|few|many}" picks "few" for 1.
            char op = rest.front();
            rest.remove_prefix(1);
            std::uint64_t k = parse_index(rest);
            first = op == '=' ? number(a) == k : number(a) < k;
        }
        if (rest.empty() || rest.front() != '|') return;
        auto branches = split_branches(rest.substr(1));
        // With a single branch a failed condition gives nothing, and branches after the second are
        // ignored.
        std::string_view chosen = first ? branches[0] : (branches.size() > 1 ? branches[1] : "");
        render(out, book, language, chosen, args, depth);
    }
}

void render(std::string& out, Book book, UiLanguage language, std::string_view text,
            std::span<const MsgArg> args, int depth) {
    for (std::size_t i = 0; i < text.size();) {
        // Other braces, as in "{name}", are copied as they stand, and so is one that is never
        // closed.
        if (text[i] == '{' && i + 1 < text.size() &&
            (is_digit(text[i + 1]) || text[i + 1] == '@' || text[i + 1] == '=')) {
            std::size_t close = closing_brace(text, i);
            if (close != std::string_view::npos) {
                render_token(out, book, language, text.substr(i + 1, close - i - 1), args, depth + 1);
                i = close + 1;
                continue;
            }
        }
        // Copying byte by byte keeps UTF-8 intact, since no byte of a multi-byte sequence can
        // equal a brace.
        out.push_back(text[i++]);
    }
}

}  // namespace

std::string format_entry(Book book, UiLanguage language, std::string_view text, std::span<const MsgArg> args,
                         int depth) {
    std::string out;
    render(out, book, language, text, args, depth);
    return out;
}

UiText catalog_text(Book book, UiLanguage language, std::uint16_t id, std::span<const MsgArg> args) {
    const CatalogEntry* entry = entry_of(book, language, id);
    if (!entry) return UiText::borrowed({});
    if (!entry->templated) return UiText::borrowed(entry->text);
    // An entry that is only another entry's fixed text stays borrowed.
    std::string_view t = entry->text;
    // "{@M12}" has 6 characters; dropping the first three and the last leaves the digits "12". No
    // second "{" may occur, so the entry is one token only.
    if (t.size() > 4 && t.substr(0, 2) == "{@" && t.back() == '}' && t.find('{', 1) == std::string_view::npos) {
        std::string_view digits = t.substr(3, t.size() - 4);
        const CatalogEntry* target = entry_of(t[2] == 'T' ? Book::text : Book::msg, language, parse_index(digits));
        // Empty `digits` means parse_index consumed everything up to the brace. A target that
        // contains "{" takes the full route below, where placeholders are expanded.
        if (target && digits.empty() && !target->templated && target->text.find('{') == std::string_view::npos) {
            return UiText::borrowed(target->text);
        }
    }
    return UiText::owned(format_entry(book, language, entry->text, args));
}

}  // namespace quorvel::i18n::detail
