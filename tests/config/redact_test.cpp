// Secret redaction of plain and JSON texts.
#include "config/redact.hpp"

#include <gtest/gtest.h>

namespace quorvel::config {
namespace {

TEST(RedactSecrets, Table) {
    struct Case { const char* what; SecretSet secrets; std::string text; std::string expected; };
    const Case cases[] = {
        {"longest first", {"abc", "abcdef"}, "abcdef abc", "<redacted> <redacted>"},
        {"every occurrence", {"k1"}, "k1k1 k1", "<redacted><redacted> <redacted>"},
        {"empty secret never matches", {""}, "text", "text"},
        {"JSON value replaced, key kept", {"abc"}, R"({"abc": "abc"})", R"({"abc":"<redacted>"})"},
        {"JSON nested and compacted", {"s3"}, R"({ "a": [1, "x s3 y", {"b": true}] })",
         R"({"a":[1,"x <redacted> y",{"b":true}]})"},
        {"JSON compacted even without a match", {"zzz"}, R"({ "a" : 1 })", R"({"a":1})"},
        {"empty set keeps spacing", {}, R"({ "a" : "abc" })", R"({ "a" : "abc" })"},
        {"not JSON", {"tok"}, "{broken tok", "{broken <redacted>"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(redact_secrets(c.secrets, c.text), c.expected) << c.what;
    }
}

TEST(RedactSecrets, OverlappingSecretsOfEqualLength) {
    // Equal lengths keep the set's (byte) order: "ab" is replaced before "bc".
    EXPECT_EQ(redact_secrets({"bc", "ab"}, "abc"), "<redacted>c");
}

}  // namespace
}  // namespace quorvel::config
