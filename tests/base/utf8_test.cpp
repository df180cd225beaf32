// Tests for the UTF-8 helpers.
#include "base/utf8.hpp"

#include <gtest/gtest.h>

namespace quorvel::utf8 {
namespace {

// U+FFFD, the replacement character, in its three UTF-8 bytes.
const std::string kFffd = "\xEF\xBF\xBD";

std::string repeat_fffd(int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += kFffd;
    return out;
}

TEST(Utf8, LossyDecodingReplacesEachMaximalSubpart) {
    // std::string carries its own length, which lets the last case hold a NUL byte in the middle.
    struct Case {
        std::string input;
        std::string expected;
    };
    const Case cases[] = {
        {"plain ascii", "plain ascii"},
        {"h\xC3\xA9llo \xE2\x82\xAC \xF0\x9F\x98\x80", "h\xC3\xA9llo \xE2\x82\xAC \xF0\x9F\x98\x80"},
        // The Unicode standard's own example: truncated sequences count once, stray bytes each.
        {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
         "a" + repeat_fffd(3) + "b" + kFffd + "c" + repeat_fffd(2) + "d"},
        {"\xED\xA0\x80", repeat_fffd(3)},      // surrogate
        {"\xE0\x80\x80", repeat_fffd(3)},      // overlong three-byte form
        {"\xC0\xAF", repeat_fffd(2)},          // overlong two-byte form
        {"\xF4\x90\x80\x80", repeat_fffd(4)},  // above U+10FFFF
        {"\xF5\x80", repeat_fffd(2)},
        {"x\xF0\x9F\x98", "x" + kFffd},        // truncated at the end
        {"\xE2\x82" "A", kFffd + "A"},
        {std::string("a\0b", 3), std::string("a\0b", 3)},
    };
    // One table checks four functions against each other. Input is valid exactly when decoding
    // leaves it unchanged, decoded output is valid, and counting raw input agrees with counting
    // its decoded form.
    for (const auto& c : cases) {
        EXPECT_EQ(decode_lossy(c.input), c.expected) << testing::PrintToString(c.input);
        EXPECT_EQ(is_valid(c.input), c.input == c.expected) << testing::PrintToString(c.input);
        EXPECT_TRUE(is_valid(decode_lossy(c.input)));
        EXPECT_EQ(scalar_count(c.input), scalar_count(decode_lossy(c.input)));
    }
}

TEST(Utf8, CountsScalars) {
    EXPECT_EQ(scalar_count(""), 0u);
    // Ten bytes but four characters, of 1, 2, 3 and 4 bytes.
    EXPECT_EQ(scalar_count("a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"), 4u);
    // Neither byte can start a sequence, so each counts as one.
    EXPECT_EQ(scalar_count("\xFF\xFE"), 2u);
}

TEST(Utf8, TruncatesAtCharacterBoundaries) {
    const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";  // 1 + 2 + 3 + 4 bytes
    // Characters end at bytes 1, 3, 6 and 10, and a limit inside one drops back to the previous
    // end: 5 gives 3, 9 gives 6. A limit beyond the text keeps it whole.
    const std::pair<std::size_t, std::size_t> byte_limits[] = {{0, 0}, {1, 1}, {2, 1}, {3, 3}, {5, 3},
                                                               {6, 6}, {9, 6}, {10, 10}, {100, 10}};
    for (auto [limit, expected] : byte_limits) {
        EXPECT_EQ(truncate_bytes(text, limit), text.substr(0, expected)) << "limit " << limit;
    }
    // Here the limit counts characters and the second number is the byte length kept, so 3
    // characters give 1 + 2 + 3 = 6 bytes.
    const std::pair<std::size_t, std::size_t> scalar_limits[] = {{0, 0}, {1, 1}, {2, 3}, {3, 6}, {4, 10}, {9, 10}};
    for (auto [limit, expected] : scalar_limits) {
        EXPECT_EQ(truncate_scalars(text, limit), text.substr(0, expected)) << "limit " << limit;
    }
    // Invalid bytes are cut like one-byte characters and never leave a split sequence behind.
    EXPECT_EQ(truncate_bytes("ab\xFF\xE2\x82\xAC", 4), "ab\xFF");
    // Each invalid byte uses up one character of the limit.
    EXPECT_EQ(truncate_scalars("\xFF\xFFz", 2), "\xFF\xFF");
}

TEST(Utf8, EncodesScalars) {
    std::string out;
    for (char32_t c : {U'A', U'\u00E9', U'\u20AC', U'\U0001F600'}) append(out, c);
    EXPECT_EQ(out, "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
    out.clear();
    // A surrogate and a value above U+10FFFF have no valid encoding, so append writes U+FFFD for
    // each.
    append(out, 0xD800);
    append(out, 0x110000);
    EXPECT_EQ(out, repeat_fffd(2));
}

}  // namespace
}  // namespace quorvel::utf8
