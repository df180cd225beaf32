// The one glob compiler: path globs whose `*` stays inside a component or crosses "/", and the
// star-only name patterns of tool switches. Matching is case-sensitive; "\" is never an escape.
// Names need not be UTF-8: a byte outside a valid sequence counts as one character.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace re2 {
class RE2;
}

namespace quorvel::capabilities::world {

enum class GlobSyntax {
    // `*`, `?`, `[...]` classes, `{a,b}` alternatives (empty ones dropped) and `**` components.
    Full,
    // Only `*` is special: any run of characters, "/" included.
    StarsOnly,
};

struct GlobOptions {
    // `*`, `?` and classes never match "/", so only a `**` component crosses directories.
    bool literal_separator = true;
    GlobSyntax syntax = GlobSyntax::Full;
};

// A compiled glob; cheap to copy and safe to share between threads.
class Glob {
public:
    // Fails with the reason as the message ("unclosed character class; missing ']'", ...).
    static Result<Glob> compile(std::string_view pattern, GlobOptions options = {});

    // Whether the whole of `text` matches.
    bool matches(std::string_view text) const;
    const std::string& pattern() const { return pattern_; }

private:
    // Common shapes are matched without the expression engine.
    enum class Strategy { Exact, Pieces, Suffix, Basename, UnderDir, Regex };

    Glob() = default;
    bool pieces_match(std::string_view text) const;

    std::string pattern_;
    Strategy strategy_ = Strategy::Exact;
    std::string literal_;              // Exact, Suffix, Basename, UnderDir
    std::vector<std::string> pieces_;  // Pieces: the literals between stars that cross everything
    std::shared_ptr<const re2::RE2> regex_;
};

// The characters that put a pattern into glob mode for the file tools: `*`, `?`, `[`, `]`, `{`, `}`.
bool has_glob_meta(std::string_view pattern);

}  // namespace quorvel::capabilities::world
