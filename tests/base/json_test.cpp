// Tests for the strict JSON reader and the compact writer.
#include "base/json.hpp"

#include <cmath>
#include <limits>
#include <random>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/utf8.hpp"

namespace quorvel::json {
namespace {

using nlohmann::ordered_json;

TEST(Json, KeepsKeyOrderAndRoundTrips) {
    // The keys are deliberately out of alphabetical order, so a sorting container would fail the
    // comparison. The escaped line break must come back escaped and the accented letter as it is.
    const std::string text = R"({"b":1,"a":[true,null,-2,3.5,"x\né"],"c":{"z":{},"y":[]}})";
    auto value = parse(text);
    ASSERT_TRUE(value) << value.error().to_string();
    EXPECT_EQ(dump_compact(*value), text);
    EXPECT_EQ(value->begin().key(), "b");
}

TEST(Json, RefusesDuplicateKeysWithPosition) {
    const std::string text = "{\"a\":1,\n \"b\": {\n  \"a\": 2, \"a\": 3}}";
    ParseFailure failure;
    auto value = parse(text, &failure);
    ASSERT_FALSE(value);
    EXPECT_EQ(value.error().to_string(), "invalid JSON at line 3, column 13: duplicate key \"a\"");
    EXPECT_EQ(value.error().kind(), ErrorKind::invalid_data);
    EXPECT_EQ(failure.line, 3u);
    EXPECT_EQ(failure.column, 13u);
    EXPECT_EQ(failure.reason, "duplicate key \"a\"");
    // The same key in different objects is fine.
    EXPECT_TRUE(parse(R"({"a":{"a":1},"b":[{"a":1},{"a":2}]})"));
}

TEST(Json, LimitsNestingDepth) {
    // A depth of 2 gives "[[]]", so the text is valid JSON and only its depth can be refused.
    const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    EXPECT_TRUE(parse(nested(kMaxDepth)));
    auto deep = parse(nested(kMaxDepth + 1));
    ASSERT_FALSE(deep);
    EXPECT_EQ(deep.error().to_string(), "invalid JSON at line 1, column 129: nesting deeper than 128 levels");
    // A million levels must be turned away early, not followed down until the stack runs out.
    EXPECT_FALSE(parse(std::string(1'000'000, '[')));
    std::string objects;
    // 200 nested objects exceed the limit of 128, so objects are counted like arrays.
    for (int i = 0; i < 200; ++i) objects += "{\"k\":";
    EXPECT_FALSE(parse(objects + "1" + std::string(200, '}')));
}

TEST(Json, ReportsSyntaxErrorsWithLineAndColumn) {
    struct Case {
        std::string text;
        std::size_t line, column;
        std::string reason_start;
    };
    // The column marks where reading failed: the 1 standing in for a colon at column 6, or the
    // brace at column 9 that cuts off "tru". 1e400 is well-formed but too large for a double, and
    // is refused at its last digit.
    const Case cases[] = {
        {"", 1, 0, "syntax error while parsing value - unexpected end of input"},
        {"{\"a\" 1}", 1, 6, "syntax error while parsing object separator"},
        {"[1,\n2,\n]", 3, 1, "syntax error while parsing value"},
        {"{} x", 1, 4, "syntax error while parsing value - invalid literal"},
        {"1 2", 1, 3, "syntax error while parsing value - unexpected number literal"},
        {"[1e400]", 1, 6, "number overflow"},
        {"{\"a\":tru}", 1, 9, "syntax error while parsing value - invalid literal"},
    };
    for (const auto& c : cases) {
        ParseFailure failure;
        auto value = parse(c.text, &failure);
        ASSERT_FALSE(value) << c.text;
        EXPECT_EQ(failure.line, c.line) << c.text;
        EXPECT_EQ(failure.column, c.column) << c.text;
        EXPECT_TRUE(failure.reason.starts_with(c.reason_start)) << c.text << " -> " << failure.reason;
        // The error text must be assembled from the same line, column and reason that the caller
        // gets in the failure struct.
        EXPECT_EQ(value.error().to_string(), "invalid JSON at line " + std::to_string(c.line) + ", column " +
                                                 std::to_string(c.column) + ": " + failure.reason);
    }
}

TEST(Json, SurvivesTruncatedGarbageAndInvalidUtf8) {
    const std::string doc = R"({"name":"h\u00e9llo \ud83d\ude00","list":[1,-2.5e3,true,false,null],"o":{"x":"y"}})";
    ASSERT_TRUE(parse(doc));
    // The outer object closes with the very last byte, so every shorter prefix, the empty one
    // included, is incomplete and must be refused.
    for (std::size_t n = 0; n < doc.size(); ++n) {
        auto value = parse(std::string_view(doc).substr(0, n));
        EXPECT_FALSE(value) << n;
        if (!value) {
            EXPECT_TRUE(utf8::is_valid(value.error().to_string()));
        }
    }
    // In turn: a byte that UTF-8 never uses, a lead byte without its continuation, two more unused
    // bytes, a surrogate encoded as UTF-8 inside a key, and a lone surrogate written as an escape.
    for (const std::string bad : {"\"\xFF\"", "[\"a\xC3\"]", "\xFE\xFF", "{\"\xED\xA0\x80\":1}", "\"\\ud800\""}) {
        auto value = parse(bad);
        ASSERT_FALSE(value) << testing::PrintToString(bad);
        // A message may quote the offending input, so bad bytes must not leak from there into the
        // error text.
        EXPECT_TRUE(utf8::is_valid(value.error().to_string())) << value.error().to_string();
    }
    // The fixed seed gives the same inputs on every run, so a failure can be repeated.
    std::mt19937 random(12345);
    const std::string alphabet = "{}[]:,\"\\ 0123456789.eE+-truefalsn\n\x01\xC3\xA9\xFF";
    for (int round = 0; round < 3000; ++round) {
        std::string text;
        const int length = static_cast<int>(random() % 40);
        for (int i = 0; i < length; ++i) {
            // Odd rounds use arbitrary bytes. Even rounds draw from characters common in JSON,
            // which get further into the parser before something is wrong.
            text += round % 2 ? static_cast<char>(random() % 256) : alphabet[random() % alphabet.size()];
        }
        auto value = parse(text);
        // Some random texts, such as a single digit, are valid JSON, so success is accepted and
        // only the error text is checked.
        if (!value) {
            EXPECT_TRUE(utf8::is_valid(value.error().to_string()));
        }
    }
}

TEST(Json, WritesFloatsShortAndNonFiniteAsNull) {
    // Written with the fewest digits that give the same float back; widened to a double first, it
    // would print as 0.10000000149011612.
    EXPECT_EQ(dump_compact(float32(0.1f)), "0.1");
    EXPECT_EQ(dump_compact(float32(1.0f / 3.0f)), "0.33333334");
    // The ".0" keeps a whole number recognisable as a float when it is read again.
    EXPECT_EQ(dump_compact(float32(16777216.0f)), "16777216.0");
    EXPECT_EQ(dump_compact(float32(-2.5e-7f)), "-2.5e-07");
    EXPECT_EQ(dump_compact(float32(std::numeric_limits<float>::quiet_NaN())), "null");
    EXPECT_EQ(dump_compact(float32(-std::numeric_limits<float>::infinity())), "null");

    ordered_json record = {{"nan", std::nan("")}, {"inf", std::numeric_limits<double>::infinity()},
                           {"bad", "a\xFF" "b"}};
    const std::string text = dump_compact(record);
    // The byte 0xFF is replaced by U+FFFD, which is EF BF BD in UTF-8. The literal is split before
    // the b because that letter would otherwise be read as another hex digit.
    EXPECT_EQ(text, "{\"nan\":null,\"inf\":null,\"bad\":\"a\xEF\xBF\xBD" "b\"}");
    // JSON has no notation for NaN or infinity, so writing null keeps the output readable by the
    // strict parser.
    EXPECT_TRUE(parse(text));
}

}  // namespace
}  // namespace quorvel::json
