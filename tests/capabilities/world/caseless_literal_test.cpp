// The caseless literal scan: both cases, the Kelvin sign and the long s, hits at either end of the
// text and beyond the vector width, and the literals it leaves to the expression engine.
#include "capabilities/world/caseless_literal.hpp"

#include <gtest/gtest.h>

namespace quorvel::capabilities::world {
namespace {

struct FindCase {
    std::string_view literal;
    std::string text;
    std::size_t from;
    bool found;
    std::size_t start = 0;
    std::size_t end = 0;
};

std::string padded(std::size_t before, std::string_view middle, std::size_t after) {
    return std::string(before, '.') + std::string(middle) + std::string(after, '.');
}

TEST(CaselessLiteral, FindsTheLiteralInEitherCaseAndItsOtherForms) {
    const FindCase cases[] = {
        {"needle", "needle", 0, true, 0, 6},
        {"needle", "xNeEdLe", 0, true, 1, 7},
        {"needle", "needl", 0, false},
        {"needle", "need le", 0, false},
        // At the end of a text longer than one vector step, and right past one.
        {"needle", padded(58, "NEEDLE", 0), 0, true, 58, 64},
        {"needle", padded(10, "needle", 17), 0, true, 10, 16},
        {"needle", padded(1000, "needle", 0), 0, true, 1000, 1006},
        // `from` leaves out a hit before it, and a hit starting before it.
        {"abc", "abc abc", 1, true, 4, 7},
        {"abc", "abc", 1, false},
        // "k" also matches the Kelvin sign and "s" the long s, before and after the scanned bytes.
        {"kernel", "\xE2\x84\xAA" "ERNEL", 0, true, 0, 8},
        {"haystack", "HAY\xC5\xBFTAC\xE2\x84\xAA!", 0, true, 0, 11},
        {"ks_x", padded(30, "\xE2\x84\xAA\xC5\xBF_X", 30), 0, true, 30, 37},
        {"mask", "MA\xC5\xBF", 0, false},  // the text ends inside the literal
        {"a-b", "A-B", 0, true, 0, 3},
        {"a-b", "a_b", 0, false},
        {"x@y", "x`y", 0, false},  // `@` and "`" differ only in the case bit, but are no letters
    };
    for (const FindCase& c : cases) {
        SCOPED_TRACE(std::string(c.literal) + " in \"" + c.text + "\" from " + std::to_string(c.from));
        const auto literal = CaselessLiteral::make(c.literal);
        ASSERT_TRUE(literal);
        const auto hit = literal->find(c.text, c.from);
        ASSERT_EQ(hit.has_value(), c.found);
        if (!hit) continue;
        EXPECT_TRUE(hit->confirmed);
        EXPECT_EQ(hit->start, c.start);
        EXPECT_EQ(hit->end, c.end);
    }
}

TEST(CaselessLiteral, NeverReadsOrMatchesPastTheTextItIsGiven) {
    const std::string buffer = padded(40, "needle", 0);
    const auto literal = CaselessLiteral::make("needle");
    ASSERT_TRUE(literal);
    for (std::size_t cut = 40; cut < buffer.size(); ++cut)
        EXPECT_FALSE(literal->find(std::string_view(buffer).substr(0, cut), 0)) << cut;
    EXPECT_TRUE(literal->find(buffer, 0));
}

TEST(CaselessLiteral, NonAsciiLiteralsOnlyPointAtTheirLine) {
    const auto literal = CaselessLiteral::make("caf\xC3\xA9 au lait");
    ASSERT_TRUE(literal);
    const std::string text = "tea\nCAF\xC3\x89 AU LAIT\n";
    const auto hit = literal->find(text, 0);
    ASSERT_TRUE(hit);
    EXPECT_FALSE(hit->confirmed);
    EXPECT_GE(hit->start, 4u);
    EXPECT_LT(hit->start, text.size() - 1);
    // A long s folds to one byte: a scan must not skip the start of the text for it.
    const auto folded = CaselessLiteral::make("\xC5\xBFx");
    ASSERT_TRUE(folded);
    EXPECT_TRUE(folded->find("sx", 0));
}

TEST(CaselessLiteral, LiteralsWithNothingToScanForAreLeftToTheEngine) {
    for (std::string_view literal : {"", "k", "ss", "sKs", "kiss\n", "\xC3\xA9\xC3\xA9", "\xC3\xA9s"})
        EXPECT_FALSE(CaselessLiteral::make(literal)) << literal;
}

}  // namespace
}  // namespace quorvel::capabilities::world
