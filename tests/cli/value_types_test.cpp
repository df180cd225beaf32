// The unsigned value types: accepted texts and the reasons for refusing the rest.
#include "cli/value_types.hpp"

#include <gtest/gtest.h>

namespace quorvel::cli {
namespace {

// Runs a table of texts through parse_unsigned and unsigned_check and expects both to agree on
// each. A row pairs a text and an unsigned type with either the number or the exact reason for
// refusal. The 16-bit and 32-bit types read a signed 64-bit number first and then check the range,
// whereas the 64-bit type and the machine word read digits directly, so the same text can be
// refused for different reasons.
struct NumberCase {
    const char* type_name;
    UnsignedType type;
    std::string text;
    std::optional<std::uint64_t> value;  // none: refused with `reason`
    std::string reason;
};

// The reason depends on the step that fails. For 16 bits, 65536 is readable but out of range;
// 9223372036854775808 is 2^63, one past the signed 64-bit maximum, so it is "too large" before any
// range is looked at. One below the signed minimum is "too small" in the same way.
TEST(ValueTypes, AcceptAndRefuseLikeTheParserReports) {
    // "-0" reads as 0: it passes for 16 bits but fails for kPositive32, whose message shows the
    // number read, "0", and not the text. Leading zeros are accepted, so "0080" is 80. Spaces,
    // points and a bare sign are invalid digits, and the empty text has a reason of its own. One
    // leading "+" is taken by the machine word and refused by the other types tried with it.
    const std::vector<NumberCase> cases = {
        {"u16", kUnsigned16, "0", 0, ""},
        {"u16", kUnsigned16, "65535", 65535, ""},
        {"u16", kUnsigned16, "0080", 80, ""},
        {"u16", kUnsigned16, "65536", std::nullopt, "65536 is not in 0..=65535"},
        {"u16", kUnsigned16, "-1", std::nullopt, "-1 is not in 0..=65535"},
        {"u16", kUnsigned16, "-0", 0, ""},
        {"u16", kUnsigned16, "+1", std::nullopt, "invalid digit found in string"},
        {"u16", kUnsigned16, "1.0", std::nullopt, "invalid digit found in string"},
        {"u16", kUnsigned16, " 1", std::nullopt, "invalid digit found in string"},
        {"u16", kUnsigned16, "", std::nullopt, "cannot parse integer from empty string"},
        {"u16", kUnsigned16, "-", std::nullopt, "invalid digit found in string"},
        {"u16", kUnsigned16, "9223372036854775808", std::nullopt, "number too large to fit in target type"},
        {"u16", kUnsigned16, "-9223372036854775809", std::nullopt, "number too small to fit in target type"},
        {"u32", kUnsigned32, "4294967295", 4294967295u, ""},
        {"u32", kUnsigned32, "4294967296", std::nullopt, "4294967296 is not in 0..=4294967295"},
        {"u32 from 1", kPositive32, "1", 1, ""},
        {"u32 from 1", kPositive32, "0", std::nullopt, "0 is not in 1..=4294967295"},
        {"u32 from 1", kPositive32, "-0", std::nullopt, "0 is not in 1..=4294967295"},
        {"u64", kUnsigned64, "18446744073709551615", 18446744073709551615u, ""},
        {"u64", kUnsigned64, "18446744073709551616", std::nullopt, "number too large to fit in target type"},
        {"u64", kUnsigned64, "99999999999999999999999", std::nullopt, "number too large to fit in target type"},
        {"u64", kUnsigned64, "-1", std::nullopt, "invalid digit found in string"},
        {"u64", kUnsigned64, "+1", std::nullopt, "invalid digit found in string"},
        {"machine word", kMachineWord, "+7", 7, ""},
        {"machine word", kMachineWord, "50", 50, ""},
        {"machine word", kMachineWord, "++7", std::nullopt, "invalid digit found in string"},
        {"machine word", kMachineWord, "+", std::nullopt, "invalid digit found in string"},
        {"machine word", kMachineWord, "-1", std::nullopt, "invalid digit found in string"},
        {"machine word", kMachineWord, "", std::nullopt, "cannot parse integer from empty string"},
    };
    for (const NumberCase& c : cases) {
        // The brackets make an empty text or a leading space visible when a row fails.
        SCOPED_TRACE(std::string(c.type_name) + " [" + c.text + "]");
        Result<std::uint64_t, std::string> got = parse_unsigned(c.text, c.type);
        if (c.value) {
            // The streamed error is evaluated when the assertion fails, which is exactly when
            // there is an error to read. The refusal branch uses the value in the same way.
            ASSERT_TRUE(got) << got.error();
            EXPECT_EQ(*got, *c.value);
            // The check returns an optional reason, so an accepted text gives an empty one; a true
            // result here would mean refusal.
            EXPECT_FALSE(unsigned_check(c.type)(c.text));
        } else {
            ASSERT_FALSE(got) << *got;
            EXPECT_EQ(got.error(), c.reason);
            // The same wording must come from both entry points, or a report would depend on which
            // one found the problem.
            EXPECT_EQ(unsigned_check(c.type)(c.text), c.reason);
        }
    }
}

}  // namespace
}  // namespace quorvel::cli
