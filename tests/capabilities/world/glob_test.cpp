// The glob compiler in both separator modes and the star-only syntax, with its refusals.
#include "capabilities/world/glob.hpp"

#include <gtest/gtest.h>

namespace quorvel::capabilities::world {
namespace {

// Checks what compiled globs match and which patterns are refused. The matching tests are tables
// of pattern, text and expected answer handed to one helper, which compiles each pattern under the
// table's options and tries it on the text. The tables differ mainly in whether a star may cross a
// slash and in how much syntax beyond the star is live. Refusals are tested apart, because the
// helper needs patterns that compile.
struct GlobCase {
    std::string_view glob;
    std::string_view text;
    bool matches;
};

void expect_matches(const std::vector<GlobCase>& cases, GlobOptions options) {
    for (const GlobCase& c : cases) {
        auto glob = Glob::compile(c.glob, options);
        // ASSERT_TRUE returns from this helper only: a pattern that fails to compile drops the
        // rest of its table, while the calling test carries on. The error is read only when the
        // assertion fails.
        ASSERT_TRUE(glob) << c.glob << ": " << glob.error().message();
        EXPECT_EQ(glob->matches(c.text), c.matches) << c.glob << " against " << c.text;
    }
}

TEST(GlobCompiler, StarsStayInsideOneComponentWithLiteralSeparator) {
    expect_matches(
        {
            {"*.rs", "main.rs", true},
            {"*.rs", "src/main.rs", false},
            {"src/*.rs", "src/main.rs", true},
            {"src/*.rs", "src/bin/tool.rs", false},
            {"src/**/*.rs", "src/main.rs", true},
            {"src/**/*.rs", "src/bin/tool.rs", true},
            {"src/**/*.rs", "lib/main.rs", false},
            {"**/*.rs", "main.rs", true},
            {"**/*.rs", "a/b/c.rs", true},
            {"**/*.rs", "a/b/c.rsx", false},
            {"**/*.c", ".c", true},
            {"**/Makefile", "Makefile", true},
            {"**/Makefile", "x/Makefile", true},
            {"**/Makefile", "x/GNUMakefile", false},
            {"docs/**", "docs/a/b.md", true},
            {"docs/**", "docsx/a.md", false},
            {"a/**/b", "a/b", true},
            {"a/**/b", "a/x/y/b", true},
            {"a/**/b", "a/xb", false},
            {"**", "any/thing/at/all", true},
            {"a**b", "axxb", true},    // not a whole component: an ordinary star
            {"a**b", "ax/xb", false},
            {"?.txt", "a.txt", true},
            {"?.txt", "é.txt", true},  // one character, not one byte
            {"a?b", "a/b", false},
            {"[abc].rs", "b.rs", true},
            {"[!abc].rs", "b.rs", false},
            {"[!abc].rs", "d.rs", true},
            {"a[!x]b", "a/b", false},  // a negated class never matches the separator
            {"[a-c]x", "cx", true},
            {"[a-c]x", "dx", false},
            {"[]]x", "]x", true},
            {"x]", "x]", true},
            {"*.{rs,toml}", "Cargo.toml", true},
            {"*.{rs,toml}", "lib.rs", true},
            {"*.{rs,toml}", "lib.py", false},
            {"{src,tests}/**/*.cpp", "tests/a/b.cpp", true},
            {"{**/*.md,LICENSE}", "docs/x.md", true},
            {"a.{,rs}", "a.", false},  // empty alternatives are dropped
            {"a.{,rs}", "a.rs", true},
            {"C:\\dir\\*", "C:\\dir\\x", true},  // backslash is an ordinary character
            {"*.RS", "main.rs", false},          // case-sensitive
            {"a,b", "a,b", true},
        },
        GlobOptions{});
}

// File names need not be UTF-8; each byte outside a valid sequence is one character, in the
// pattern as in the name.
TEST(GlobCompiler, NamesThatAreNotUtf8MatchByteForByte) {
    // One literal is split before "b.c" because a hex escape takes in every hex digit that
    // follows, and "b" is one. In the class rows, "\x80-\xFF" covers stray bytes only, so the
    // valid two-byte "é" falls outside it.
    expect_matches(
        {
            {"src/*.c", "src/\xE9.c", true},
            {"src/*.c", "src/\xFF.c", true},
            {"src/*.c", "src/a\xFF\xFE" "b.c", true},
            {"src/*.c", "src/\xFF/x.c", false},
            {"**/*.{c,h}", "x/\xE9.h", true},
            {"src/?.c", "src/\xE9.c", true},
            {"src/?.c", "src/\xE2\x84.c", false},  // two stray bytes are two characters
            {"src/??.c", "src/\xE2\x84.c", true},
            {"src/?.c", "src/\xC3\xA9.c", true},   // a valid "é" stays one character
            {"[!a].c", "\xFF.c", true},
            {"[!\xFF].c", "\xFF.c", false},
            {"[\xE9\xFF].c", "\xE9.c", true},
            {"[\x80-\xFF]*", "\xC0\xC0", true},
            {"[\x80-\xFF]*", "\xC3\xA9", false},    // "é" is no stray byte
            {"caf\xE9*.{txt,md}", "caf\xE9 menu.md", true},
            {"caf\xE9*.{txt,md}", "caf\xC3\xA9 menu.md", false},
        },
        GlobOptions{});
}

TEST(GlobCompiler, StarsCrossSeparatorsWithoutLiteralSeparator) {
    expect_matches(
        {
            {"src/*.rs", "src/a/b.rs", true},
            {"*.rs", "src/a/b.rs", true},
            {"a?b", "a/b", true},
            {"src/**/*.ts", "src/x.ts", true},
            {"*.{rs,md}", "a/b.md", true},
            {"*.rs", "a/b.py", false},
        },
        GlobOptions{.literal_separator = false});
}

TEST(GlobCompiler, StarsOnlySyntaxTreatsEverythingElseLiterally) {
    // Question marks, brackets and braces lose their meaning here. Pieces between stars must still
    // appear in order and without sharing characters: "a*a" refuses "a", since one letter cannot
    // be both the start and the end.
    const GlobOptions stars{.literal_separator = false, .syntax = GlobSyntax::StarsOnly};
    expect_matches(
        {
            {"read_*", "read_file", true},
            {"*", "", true},
            {"a*b*c", "a-b-c", true},
            {"a*b*c", "acb", false},
            {"a*a", "a", false},
            {"a?c", "abc", false},
            {"a?c", "a?c", true},
            {"[x]", "[x]", true},
            {"{a,b}", "{a,b}", true},
            {"mcp__*", "mcp__srv/t", true},
        },
        stars);
}

TEST(GlobCompiler, MalformedPatternsAreRefusedWithTheReason) {
    const struct {
        std::string_view glob;
        std::string_view reason;
    } cases[] = {
        {"src/[ab", "unclosed character class; missing ']'"},
        {"*.{rs,md", "unclosed alternate group; missing '}'"},
        {"a}b", "unopened alternate group; missing '{'"},
        {"{a,{b,c}}", "nested alternate groups are not allowed"},
        {"[z-a]", "invalid character range in class"},
    };
    for (const auto& c : cases) {
        auto glob = Glob::compile(c.glob);
        ASSERT_FALSE(glob) << c.glob;
        // The whole message is compared, so a reworded refusal in the compiler has to be changed
        // in this table too.
        EXPECT_EQ(glob.error().message(), c.reason) << c.glob;
    }
    // An unclosed bracket is an error only where brackets mean something; with stars alone it is
    // plain text.
    EXPECT_TRUE(Glob::compile("[ab", {.syntax = GlobSyntax::StarsOnly}));
}

TEST(GlobCompiler, GlobModeCharacters) {
    // One special character anywhere is enough, whether or not the pattern would compile: "x]" is
    // a valid literal and "[x" is refused by the compiler, yet both count.
    for (std::string_view p : {"*", "a?", "[x", "x]", "{a", "b}"}) EXPECT_TRUE(has_glob_meta(p)) << p;
    EXPECT_FALSE(has_glob_meta("src/main.rs"));
}

}  // namespace
}  // namespace quorvel::capabilities::world
