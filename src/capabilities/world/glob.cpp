// The glob compiler: the pattern is read into tokens once, common shapes become plain string
// tests, everything else one linear-time expression.
#include "capabilities/world/glob.hpp"

#include <cstdio>

#include <re2/re2.h>

#include "base/utf8.hpp"

namespace quorvel::capabilities::world {

namespace {

enum class GlobTok {
    Literal,
    AnyChar,    // ?
    Star,       // *
    AnyPath,    // a whole pattern (or alternative) of "**"
    DirsAhead,  // a leading "**/": nothing, or directories ending in "/"
    DirsAfter,  // a trailing "/**": "/" and anything after it
    DirsAmid,   // "/**/": "/", or "/" directories "/"
    Class,      // the expression text of a bracket expression
    Alternatives,
};

// `text` is filled for Literal (raw pattern bytes) and Class (finished expression text),
// `alternatives` for Alternatives alone; the other kinds carry no data. Literal text stays
// unescaped here because the string strategies compare it directly.
struct GlobToken {
    GlobTok kind = GlobTok::Literal;
    std::string text;
    std::vector<std::vector<GlobToken>> alternatives;
};

// A byte of a name that is not UTF-8 stands for one character of its own, taken from the last
// private-use plane, so that the expression engine (which reads UTF-8) still sees the name whole.
constexpr char32_t kGlobStrayByteBase = 0x10FF00;

// `text` with every byte of its invalid sequences replaced by its stand-in character.
std::string glob_stray_bytes_mapped(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 8);
    while (!text.empty()) {
        const utf8::Decoded d = utf8::decode(text);
        if (d.valid) {
            out.append(text.substr(0, d.length));
        } else {
            // Each byte gets its own character: 0xE9 becomes 0x10FF00 + 0xE9 = 0x10FFE9. The
            // highest byte, 0xFF, gives 0x10FFFF, the last code point there is, so the sum stays
            // encodable.
            for (std::size_t k = 0; k < d.length; ++k)
                utf8::append(out, kGlobStrayByteBase + static_cast<unsigned char>(text[k]));
        }
        text.remove_prefix(d.length);
    }
    return out;
}

// Writing a class member as a number keeps characters such as `]`, `^` and `-` from acting as
// syntax in the expression: `]` comes out as \x{5D}. The longest result, \x{10FFFF}, is 10
// characters and fits the buffer.
std::string glob_hex_escape(char32_t scalar) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "\\x{%X}", static_cast<unsigned>(scalar));
    return buffer;
}

// A recursive descent parser over one shared cursor, `i_`. It keeps a view of the pattern, which
// must outlive it, but the tokens own their text. The cursor is not reset, so one parser serves
// one `parse` call.
class GlobParser {
public:
    GlobParser(std::string_view pattern, GlobOptions options) : p_(pattern), options_(options) {}

    Result<std::vector<GlobToken>> parse() {
        std::vector<GlobToken> tokens;
        auto done = parse_sequence(tokens, /*in_alternative=*/false);
        if (!done) return std::move(done).error();
        return tokens;
    }

private:
    // Merging neighbours matters beyond saving space: the shape checks in `compile` count tokens,
    // so "name" has to arrive as one Literal and not as four.
    static void add_literal(std::vector<GlobToken>& out, std::string_view text) {
        if (!out.empty() && out.back().kind == GlobTok::Literal) {
            out.back().text += text;
            return;
        }
        out.push_back(GlobToken{GlobTok::Literal, std::string(text), {}});
    }
    // The "/" just before a "**" component leaves the literal it closed.
    static void drop_trailing_slash(std::vector<GlobToken>& out) {
        if (out.empty() || out.back().kind != GlobTok::Literal || out.back().text.empty()) return;
        out.back().text.pop_back();
        if (out.back().text.empty()) out.pop_back();
    }

    // Reads tokens until the pattern ends or, inside a group, until a `,` or `}`, which is left
    // unread so that `parse_alternatives` can tell which of them stopped it.
    Result<void> parse_sequence(std::vector<GlobToken>& out, bool in_alternative) {
        while (i_ < p_.size()) {
            const char c = p_[i_];
            // In this syntax brackets, braces and `?` are ordinary text, so no pattern can fail to
            // parse. Bytes are added one at a time, and `add_literal` joins multi-byte characters
            // up again.
            if (options_.syntax == GlobSyntax::StarsOnly) {
                if (c == '*') {
                    out.push_back(GlobToken{GlobTok::Star, {}, {}});
                } else {
                    add_literal(out, p_.substr(i_, 1));
                }
                ++i_;
                continue;
            }
            // This test has to precede the switch, where `}` is an error. Outside a group a comma
            // reaches the default case and is a literal.
            if (in_alternative && (c == ',' || c == '}')) return {};
            switch (c) {
                case '?':
                    out.push_back(GlobToken{GlobTok::AnyChar, {}, {}});
                    ++i_;
                    break;
                case '*':
                    parse_stars(out, in_alternative);
                    break;
                case '[': {
                    auto cls = parse_class();
                    if (!cls) return std::move(cls).error();
                    out.push_back(GlobToken{GlobTok::Class, std::move(*cls), {}});
                    break;
                }
                case '{': {
                    // With a single level of groups, one `group_start_` is enough to know where
                    // the current alternative began.
                    if (in_alternative) return Error("nested alternate groups are not allowed");
                    auto alts = parse_alternatives();
                    if (!alts) return std::move(alts).error();
                    out.push_back(std::move(*alts));
                    break;
                }
                case '}':
                    return Error("unopened alternate group; missing '{'");
                default: {
                    // Stepping by whole characters keeps the cursor off the middle of a multi-byte
                    // sequence.
                    const std::size_t length = utf8::decode(p_.substr(i_)).length;
                    add_literal(out, p_.substr(i_, length));
                    i_ += length;
                }
            }
        }
        return {};
    }

    // Two or more stars are a directory wildcard only when they fill a whole component. "a**b" and
    // "**.txt" fail that test, and the entire run counts as one ordinary star.
    void parse_stars(std::vector<GlobToken>& out, bool in_alternative) {
        const std::size_t start = i_;
        while (i_ < p_.size() && p_[i_] == '*') ++i_;
        auto opens = [&](std::size_t at) {
            return at == 0 || (in_alternative && at == group_start_) || p_[at - 1] == '/';
        };
        auto closes = [&](std::size_t at) {
            return at == p_.size() || p_[at] == '/' || (in_alternative && (p_[at] == ',' || p_[at] == '}'));
        };
        if (i_ - start < 2 || !opens(start) || !closes(i_)) {
            out.push_back(GlobToken{GlobTok::Star, {}, {}});
            return;
        }
        const bool at_start = start == 0 || (in_alternative && start == group_start_);
        const bool slash_follows = i_ < p_.size() && p_[i_] == '/';
        if (slash_follows) ++i_;
        if (at_start) {
            out.push_back(GlobToken{slash_follows ? GlobTok::DirsAhead : GlobTok::AnyPath, {}, {}});
        } else {
            drop_trailing_slash(out);
            out.push_back(GlobToken{slash_follows ? GlobTok::DirsAmid : GlobTok::DirsAfter, {}, {}});
        }
    }

    // Enters with `i_` on the `[` and leaves it just past the closing `]`. Ranges are collected
    // first and written out afterwards, so a failure yields no partial expression.
    Result<std::string> parse_class() {
        std::size_t j = i_ + 1;
        bool negated = false;
        if (j < p_.size() && (p_[j] == '!' || p_[j] == '^')) {
            negated = true;
            ++j;
        }
        std::vector<std::pair<char32_t, char32_t>> ranges;
        bool first = true;
        for (;;) {
            if (j >= p_.size()) return Error("unclosed character class; missing ']'");
            // A `]` in first place, also after `!` or `^`, is a member and not the end: "[]a]"
            // matches "]" or "a".
            if (p_[j] == ']' && !first) {
                ++j;
                break;
            }
            first = false;
            const char32_t lo = class_member(j);
            char32_t hi = lo;
            // A `-` right before the closing bracket is not a range operator. "[a-]" therefore
            // matches "a" or "-", while "[a-c]" takes the range branch.
            if (j + 1 < p_.size() && p_[j] == '-' && p_[j + 1] != ']') {
                ++j;
                hi = class_member(j);
                if (hi < lo) return Error("invalid character range in class");
            }
            ranges.emplace_back(lo, hi);
        }
        i_ = j;
        std::string regex = negated ? "[^" : "[";
        for (const auto& [lo, hi] : ranges) {
            regex += glob_hex_escape(lo);
            if (hi != lo) regex += "-" + glob_hex_escape(hi);
        }
        // Without this a negated class such as "[!a]" would match "/" and let the pattern cross a
        // directory boundary.
        if (negated && options_.literal_separator) regex += "/";
        regex += "]";
        return regex;
    }

    // The character at `at`, which moves past it; a stray byte is a character of its own.
    char32_t class_member(std::size_t& at) const {
        const utf8::Decoded d = utf8::decode(p_.substr(at));
        if (d.valid) {
            at += d.length;
            return d.scalar;
        }
        return kGlobStrayByteBase + static_cast<unsigned char>(p_[at++]);
    }

    // Enters with `i_` on the `{` and returns just past the matching `}`. Empty alternatives are
    // dropped, so "{a,,b}" keeps two; "{}" keeps none and later becomes an empty group that
    // matches the empty string.
    Result<GlobToken> parse_alternatives() {
        GlobToken token{GlobTok::Alternatives, {}, {}};
        ++i_;
        group_start_ = i_;
        for (;;) {
            std::vector<GlobToken> alternative;
            auto done = parse_sequence(alternative, /*in_alternative=*/true);
            if (!done) return std::move(done).error();
            // `parse_sequence` also succeeds at the end of the pattern, so this check must come
            // before the read of the delimiter below.
            if (i_ >= p_.size()) return Error("unclosed alternate group; missing '}'");
            if (!alternative.empty()) token.alternatives.push_back(std::move(alternative));
            const char c = p_[i_++];
            if (c == '}') return token;
            group_start_ = i_;
        }
    }

    std::string_view p_;
    GlobOptions options_;
    std::size_t i_ = 0;
    std::size_t group_start_ = 0;
};

// Appends the expression for `tokens` and calls itself for each alternative. The non-capturing
// group around alternatives keeps `|` from splitting the text outside it: "x{a,b}" gives x(?:a|b).
void glob_append_regex(std::string& out, const std::vector<GlobToken>& tokens, bool literal_separator) {
    for (const GlobToken& t : tokens) {
        switch (t.kind) {
            case GlobTok::Literal: out += re2::RE2::QuoteMeta(glob_stray_bytes_mapped(t.text)); break;
            case GlobTok::AnyChar: out += literal_separator ? "[^/]" : "."; break;
            case GlobTok::Star: out += literal_separator ? "[^/]*" : ".*"; break;
            case GlobTok::AnyPath: out += ".*"; break;
            case GlobTok::DirsAhead: out += "(?:.*/)?"; break;
            case GlobTok::DirsAfter: out += "/.*"; break;
            case GlobTok::DirsAmid: out += "/(?:.*/)?"; break;
            case GlobTok::Class: out += t.text; break;
            case GlobTok::Alternatives: {
                out += "(?:";
                for (std::size_t k = 0; k < t.alternatives.size(); ++k) {
                    if (k) out += "|";
                    glob_append_regex(out, t.alternatives[k], literal_separator);
                }
                out += ")";
                break;
            }
        }
    }
}

bool glob_is(const GlobToken& t, GlobTok kind) { return t.kind == kind; }

}  // namespace

Result<Glob> Glob::compile(std::string_view pattern, GlobOptions options) {
    auto parsed = GlobParser(pattern, options).parse();
    if (!parsed) return std::move(parsed).error();
    const std::vector<GlobToken>& tokens = *parsed;
    Glob glob;
    glob.pattern_ = std::string(pattern);
    // With the star-only syntax this is true whatever `literal_separator` says. Its tokens are
    // literals and stars alone, so such patterns finish in the pieces branch and do not reach the
    // expression.
    const bool stars_cross = options.syntax == GlobSyntax::StarsOnly || !options.literal_separator;

    // Literal text and stars that cross everything: prefix, inner pieces, suffix.
    bool only_pieces = true;
    for (const GlobToken& t : tokens) {
        const bool star = glob_is(t, GlobTok::AnyPath) || (glob_is(t, GlobTok::Star) && stars_cross);
        if (!star && !glob_is(t, GlobTok::Literal)) only_pieces = false;
    }
    // Each star starts a new piece, so n stars give n + 1 pieces, some perhaps empty: a star-only
    // "a*b*" gives "a", "b" and "". An empty pattern gives one empty piece and becomes an Exact
    // match of the empty string.
    if (only_pieces) {
        glob.pieces_.emplace_back();
        for (const GlobToken& t : tokens) {
            if (glob_is(t, GlobTok::Literal)) glob.pieces_.back() += t.text;
            else glob.pieces_.emplace_back();
        }
        if (glob.pieces_.size() == 1) {
            glob.strategy_ = Strategy::Exact;
            glob.literal_ = std::move(glob.pieces_.front());
            glob.pieces_.clear();
        } else {
            glob.strategy_ = Strategy::Pieces;
        }
        return glob;
    }
    auto literal_without_slash = [](const GlobToken& t) {
        return glob_is(t, GlobTok::Literal) && t.text.find('/') == std::string::npos;
    };
    // "**/*.ext": every path that ends with the literal.
    if (tokens.size() == 3 && glob_is(tokens[0], GlobTok::DirsAhead) && glob_is(tokens[1], GlobTok::Star) &&
        literal_without_slash(tokens[2])) {
        glob.strategy_ = Strategy::Suffix;
        glob.literal_ = tokens[2].text;
        return glob;
    }
    // "**/name": the name itself or a path ending in "/name".
    if (tokens.size() == 2 && glob_is(tokens[0], GlobTok::DirsAhead) && literal_without_slash(tokens[1])) {
        glob.strategy_ = Strategy::Basename;
        glob.literal_ = tokens[1].text;
        return glob;
    }
    // "dir/**": anything below the directory.
    if (tokens.size() == 2 && glob_is(tokens[0], GlobTok::Literal) && glob_is(tokens[1], GlobTok::DirsAfter)) {
        glob.strategy_ = Strategy::UnderDir;
        glob.literal_ = tokens[0].text + "/";
        return glob;
    }
    // The `s` flag lets `.` match a newline, which a file name may contain.
    std::string regex = "(?s)";
    glob_append_regex(regex, tokens, options.literal_separator);
    re2::RE2::Options re_options;
    // A failed compilation is reported through the returned error, so RE2 need not log it as well.
    re_options.set_log_errors(false);
    re_options.set_never_capture(true);
    auto compiled = std::make_shared<re2::RE2>(regex, re_options);
    if (!compiled->ok()) return Error(compiled->error());
    glob.strategy_ = Strategy::Regex;
    glob.regex_ = std::move(compiled);
    return glob;
}

// The first piece is anchored at the start, the last at the end, and the inner ones are found in
// order between them. Taking the leftmost hit is enough, since it leaves the most text for later
// pieces. Needs at least two pieces, which `compile` ensures.
bool Glob::pieces_match(std::string_view text) const {
    const std::string& first = pieces_.front();
    const std::string& last = pieces_.back();
    if (text.size() < first.size() || text.compare(0, first.size(), first) != 0) return false;
    std::string_view rest = text.substr(first.size());
    for (std::size_t k = 1; k + 1 < pieces_.size(); ++k) {
        const std::size_t at = rest.find(pieces_[k]);
        if (at == std::string_view::npos) return false;
        rest.remove_prefix(at + pieces_[k].size());
    }
    // Only the unconsumed rest may hold the suffix, so pieces cannot overlap: for "ab*bc" and the
    // text "abc" the rest is "c", too short for "bc", and the match fails.
    return rest.size() >= last.size() && rest.compare(rest.size() - last.size(), last.size(), last) == 0;
}

bool Glob::matches(std::string_view text) const {
    switch (strategy_) {
        case Strategy::Exact: return text == literal_;
        case Strategy::Pieces: return pieces_match(text);
        case Strategy::Suffix: return text.ends_with(literal_);
        case Strategy::Basename:
            return text == literal_ ||
                   (text.size() > literal_.size() && text.ends_with(literal_) &&
                    text[text.size() - literal_.size() - 1] == '/');
        case Strategy::UnderDir: return text.starts_with(literal_);
        case Strategy::Regex: {
            // Valid names, the usual case, are matched in place; a copy is made just for names
            // with stray bytes.
            if (utf8::is_valid(text)) return re2::RE2::FullMatch(re2::StringPiece(text.data(), text.size()), *regex_);
            const std::string mapped = glob_stray_bytes_mapped(text);
            return re2::RE2::FullMatch(mapped, *regex_);
        }
    }
    return false;
}

bool has_glob_meta(std::string_view pattern) { return pattern.find_first_of("*?[]{}") != std::string_view::npos; }

}  // namespace quorvel::capabilities::world
