// Git's wildcard matching, after the rules of its wildmatch: a "**" that forms a whole path
// component matches any number of directories, other stars stay inside one component.
#include "capabilities/world/wildmatch.hpp"

#include <cctype>
#include <cstring>

namespace quorvel::capabilities::world {

namespace {

// Walks pattern and text in step, one byte at a time, and recurses only where a star leaves open
// how much text it takes. wildmatch starts dowild at the beginning of both; dowild hands each
// bracket expression to match_bracket, which asks class_matches about named classes. Two results
// beyond Match and NoMatch cut the backtracking short: AbortAll ends every pending trial, and
// AbortToStarStar ends those of stars that may not cross a "/", leaving a whole-component "**"
// free to go on.
enum class Wm { Match, NoMatch, AbortAll, AbortToStarStar };

// Takes an unsigned char because the <cctype> functions are undefined for negative values other
// than EOF. An unknown class name matches nothing but does not make the bracket malformed, so its
// other members still count.
bool class_matches(std::string_view name, unsigned char c) {
    if (name == "alnum") return std::isalnum(c);
    if (name == "alpha") return std::isalpha(c);
    if (name == "blank") return c == ' ' || c == '\t';
    if (name == "cntrl") return std::iscntrl(c);
    if (name == "digit") return std::isdigit(c);
    if (name == "graph") return std::isgraph(c);
    if (name == "lower") return std::islower(c);
    if (name == "print") return std::isprint(c);
    if (name == "punct") return std::ispunct(c);
    if (name == "space") return std::isspace(c);
    if (name == "upper") return std::isupper(c);
    if (name == "xdigit") return std::isxdigit(c);
    return false;
}

// A bracket expression starting after '['; `p` ends after its ']'. -1 when malformed.
int match_bracket(std::string_view pat, std::size_t& p, unsigned char t) {
    bool negated = false;
    if (p < pat.size() && (pat[p] == '!' || pat[p] == '^')) {
        negated = true;
        ++p;
    }
    bool matched = false;
    // The possible low end of a range; 0 means there is none. A finished range or class resets it,
    // so in "[a-c-e]" the second '-' is a literal.
    unsigned char prev = 0;
    bool first = true;
    for (;; first = false) {
        if (p >= pat.size()) return -1;
        unsigned char c = static_cast<unsigned char>(pat[p]);
        // A ']' in first place, also after '!' or '^', is a literal: "[]a]" matches "]" or "a".
        if (c == ']' && !first) {
            ++p;
            break;
        }
        if (c == '\\') {
            if (++p >= pat.size()) return -1;
            c = static_cast<unsigned char>(pat[p]);
            if (c == t) matched = true;
            prev = c;
            ++p;
            continue;
        }
        if (c == '-' && prev && p + 1 < pat.size() && pat[p + 1] != ']') {
            ++p;
            unsigned char hi = static_cast<unsigned char>(pat[p]);
            if (hi == '\\') {
                if (++p >= pat.size()) return -1;
                hi = static_cast<unsigned char>(pat[p]);
            }
            if (t >= prev && t <= hi) matched = true;
            prev = 0;
            ++p;
            continue;
        }
        if (c == '[' && p + 1 < pat.size() && pat[p + 1] == ':') {
            const std::size_t end = pat.find(":]", p + 2);
            if (end == std::string_view::npos) return -1;
            if (class_matches(pat.substr(p + 2, end - p - 2), t)) matched = true;
            p = end + 2;
            prev = 0;
            continue;
        }
        if (c == t) matched = true;
        prev = c;
        ++p;
    }
    return matched != negated ? 1 : 0;
}

Wm dowild(std::string_view pat, std::size_t p, std::string_view text, std::size_t t) {
    for (; p < pat.size(); ++p, ++t) {
        const char pc = pat[p];
        // Only a star can match empty text. AbortAll rather than NoMatch, since a star that took
        // more text would leave even less for the rest.
        if (t >= text.size() && pc != '*') return Wm::AbortAll;
        switch (pc) {
            case '\\':
                if (++p >= pat.size()) return Wm::AbortAll;
                if (text[t] != pat[p]) return Wm::NoMatch;
                break;
            case '?':
                if (text[t] == '/') return Wm::NoMatch;
                break;
            case '*': {
                bool match_slash = false;
                const std::size_t star_start = p;
                if (p + 1 < pat.size() && pat[p + 1] == '*') {
                    while (p + 1 < pat.size() && pat[p + 1] == '*') ++p;
                    // Stars that do not fill a component count as one plain star, so "a**b" does
                    // not match "a/b".
                    const bool at_start = star_start == 0 || pat[star_start - 1] == '/';
                    const bool at_end = p + 1 == pat.size() || pat[p + 1] == '/';
                    if (at_start && at_end) {
                        // "**/" also matches zero directories.
                        if (p + 1 < pat.size() && pat[p + 1] == '/' &&
                            dowild(pat, p + 2, text, t) == Wm::Match)
                            return Wm::Match;
                        match_slash = true;
                    }
                }
                ++p;
                if (p >= pat.size()) {
                    if (!match_slash && text.find('/', t) != std::string_view::npos) return Wm::NoMatch;
                    return Wm::Match;
                }
                // A plain star before "/" can end only at the next "/", so no trials are needed.
                // Both indexes then stand on a "/", and the loop's increment steps over the pair.
                if (!match_slash && pat[p] == '/') {
                    const std::size_t slash = text.find('/', t);
                    if (slash == std::string_view::npos) return Wm::NoMatch;
                    t = slash;
                    break;  // the loop matches the '/' next
                }
                // Tries the rest of the pattern at each possible end of the star, shortest first:
                // "*.c" against "a.c" fails at 0 and matches at 1.
                for (;; ++t) {
                    if (t > text.size()) return Wm::AbortAll;
                    const Wm r = dowild(pat, p, text, t);
                    if (r != Wm::NoMatch) {
                        if (!match_slash || r != Wm::AbortToStarStar) return r;
                    }
                    if (t >= text.size()) return Wm::AbortAll;
                    if (!match_slash && text[t] == '/') return Wm::AbortToStarStar;
                }
            }
            case '[': {
                // Checked before the bracket is read, so that a negated one such as "[!a]" cannot
                // match "/" either.
                if (text[t] == '/') return Wm::NoMatch;
                std::size_t q = p + 1;
                const int r = match_bracket(pat, q, static_cast<unsigned char>(text[t]));
                if (r < 0) return Wm::AbortAll;
                if (r == 0) return Wm::NoMatch;
                // The loop's increment then lands just after the ']'.
                p = q - 1;
                break;
            }
            default:
                if (text[t] != pc) return Wm::NoMatch;
                break;
        }
    }
    return t >= text.size() ? Wm::Match : Wm::NoMatch;
}

}  // namespace

bool wildmatch(std::string_view pattern, std::string_view text) {
    return dowild(pattern, 0, text, 0) == Wm::Match;
}

}  // namespace quorvel::capabilities::world
