// The execution restriction read from a person's message: phrases, case, quotation and "不验证".
#include "coding/runtime/restriction.hpp"

#include <gtest/gtest.h>

namespace quorvel::coding::runtime {
namespace {

TEST(ExecutionRestriction, PhrasesOutsideQuotationsSetTheirBits) {
    struct Case {
        const char* text;
        std::uint8_t expected;
    };
    const Case cases[] = {
        {"fix the parser", 0},
        {"", 0},
        {"请修复这个问题，不要测试", restriction::kNoTests},
        {"Fix it. Do Not Test anything.", restriction::kNoTests},
        {"DON'T COMPILE and skip tests", restriction::kNoBuild | restriction::kNoTests},
        {"do not run scripts; no verification", restriction::kNoScripts | restriction::kNoVerification},
        {"只改代码，不验证", restriction::kNoVerification},
        // Forbidding every command wins over everything else and leaves verification alone.
        {"don't run any command, do not verify", restriction::kNoCommands},
        {"禁止用 bash 也不要编译", restriction::kNoCommands},
        // Quoted phrases are the person's subject, not an instruction.
        {"the README says \"不要测试\"", 0},
        {"rename `do not test` helper", 0},
        {"标题是「不要编译」和『skip tests』", 0},
        {"the banner \u201cdo not verify\u201d is wrong", 0},
        {"\"quoted\" then do not build", restriction::kNoBuild},
        // An unclosed quotation hides the rest of the message.
        {"fix \"this, do not test", 0},
        {"do not test \"unclosed", restriction::kNoTests},
        // The apostrophe is no quotation mark.
        {"it's fine, don't test 'now'", restriction::kNoTests},
        // "不验证" counts alone, white space around it aside, but not inside a sentence.
        {"不验证", restriction::kNoVerification},
        {"  不验证\n", restriction::kNoVerification},
        {"不验证。", restriction::kNoVerification},
        {" ，不验证！\n", restriction::kNoVerification},
        {"不验证?", 0},
        {"改完不验证也行", 0},
        {"\"不验证\"", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(detect_execution_restriction(c.text), c.expected) << c.text;
}

TEST(ExecutionRestriction, QuotationMarksBecomeOneBlankEachAndTheTextIsLowerCased) {
    EXPECT_EQ(strip_quoted_passages("A \"b\" C"), "a    c");
    EXPECT_EQ(strip_quoted_passages("「x」y"), "  y");
    EXPECT_EQ(strip_quoted_passages("ÄÖ `open"), "äö  ");
}

}  // namespace
}  // namespace quorvel::coding::runtime
