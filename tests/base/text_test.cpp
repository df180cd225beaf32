// The shared text helpers: one trimming rule (a no-break space is white space), ASCII case and
// near-miss names, replacing text.
#include "base/text.hpp"

#include <gtest/gtest.h>

#include <array>

namespace quorvel::text {
namespace {

TEST(Text, TrimmingTable) {
    const struct {
        std::string_view in, both, start, end, ascii;
    } cases[] = {
        {"  a b \t", "a b", "a b \t", "  a b", "a b"},
        {"\xC2\xA0x\xC2\xA0", "x", "x\xC2\xA0", "\xC2\xA0x", "\xC2\xA0x\xC2\xA0"},
        {"\xE3\x80\x80y\xE2\x80\xAF", "y", "y\xE2\x80\xAF", "\xE3\x80\x80y", "\xE3\x80\x80y\xE2\x80\xAF"},
        {"\n\r\f\v", "", "", "", ""},
        {"", "", "", "", ""},
        // A byte that is not UTF-8 is content, never white space.
        {" \xFF ", "\xFF", "\xFF ", " \xFF", "\xFF"},
        {"z\xE2\x80\x8B", "z\xE2\x80\x8B", "z\xE2\x80\x8B", "z\xE2\x80\x8B", "z\xE2\x80\x8B"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(trim(c.in), c.both) << c.in;
        EXPECT_EQ(trim_start(c.in), c.start) << c.in;
        EXPECT_EQ(trim_end(c.in), c.end) << c.in;
        EXPECT_EQ(trim_ascii(c.in), c.ascii) << c.in;
    }
    EXPECT_TRUE(is_blank(" \xC2\xA0\t"));
    EXPECT_FALSE(is_blank(" . "));
}

TEST(Text, AsciiCase) {
    EXPECT_EQ(ascii_lower("AbC-\xC3\x84"), "abc-\xC3\x84");
    EXPECT_TRUE(ascii_iequals("Content-Type", "content-TYPE"));
    EXPECT_FALSE(ascii_iequals("a", "ab"));
    EXPECT_FALSE(ascii_iequals("\xC3\x84", "\xC3\xA4"));
}

TEST(Text, ReplaceAll) {
    const struct {
        std::string_view text, from, to, want;
    } cases[] = {
        {"a-b-c", "-", "_", "a_b_c"},
        {"aaa", "aa", "b", "ba"},
        // Replaced text is not searched again, so a replacement holding `from` cannot loop.
        {"x", "x", "xx", "xx"},
        {"{p}{p}", "{p}", "", ""},
        {"abc", "", "z", "abc"},
        {"", "a", "b", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(replace_all(std::string(c.text), c.from, c.to), c.want) << c.text;
}

TEST(Text, ClosestName) {
    constexpr std::array<std::string_view, 5> names{"theme", "context_window", "max_tokens", "them2", "id"};
    const struct {
        std::string_view key;
        std::optional<std::string_view> close;
    } cases[] = {
        {"contex_window", "context_window"},
        {"Context-Window", "context_window"},
        {"max_tokesn", "max_tokens"},
        {"them", std::nullopt},  // theme and them2 are equally close
        {"ix", "id"},
        {"ixy", std::nullopt},
        {"colour", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(closest_name(names, c.key), c.close) << c.key;
    EXPECT_EQ(edit_distance("ab", "ba"), 1u);
    EXPECT_EQ(edit_distance("", "abc"), 3u);
}

}  // namespace
}  // namespace quorvel::text
