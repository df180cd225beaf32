// Session references in a message: where one may start, identity rules, limits and spans.
#include "capabilities/session/reference.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quorvel::capabilities::session::reference {
namespace {

// Sixteen hexadecimal digits in mixed case, so both cases have to be accepted and returned as
// written.
const std::string kBucket = "0123456789abcDEF";

// Nothing is checked here, so the refusal cases can pass malformed buckets and ids through the
// same form.
std::string reference_text(const std::string& id, const std::string& bucket = kBucket) {
    return "@[label](quorvel-session:" + bucket + "/" + id + ")";
}

std::variant<ParsedReferences, std::string> parse_text(const std::string& text) { return parse_references(text); }

TEST(SessionReferences, FindsReferencesAtTheStartOrAfterWhiteSpace) {
    // The ideographic space U+3000 counts as white space, so the reference after it is found. The
    // last one follows the word "glued" directly and stays text.
    const std::string text = reference_text("a") + " see " + reference_text("b-2_x") + "\u3000" + reference_text("a") + " glued" + reference_text("c");
    auto parsed = parse_text(text);
    ASSERT_TRUE(std::holds_alternative<ParsedReferences>(parsed));
    const auto& refs = std::get<ParsedReferences>(parsed);
    EXPECT_EQ(refs.references,
              (std::vector<SessionReference>{{kBucket, "a"}, {kBucket, "b-2_x"}}));  // "glued" one is text
    // Spans are kept per occurrence and references per distinct identity: a, b-2_x and a again
    // give three spans but two references, in order of first appearance.
    ASSERT_EQ(refs.spans.size(), 3U);
    // A span is a half-open range of byte offsets, so the end of the first one equals the length
    // of its text.
    EXPECT_EQ(refs.spans[0], (Span{0, reference_text("a").size()}));
    EXPECT_EQ(text.substr(refs.spans[1].start, refs.spans[1].end - refs.spans[1].start), reference_text("b-2_x"));

    // Not references at all: other link targets, no closing bracket.
    for (const std::string plain : {"plain text", "@[x](https://example.com)", "@[never closed", "a@[x](y)"}) {
        auto other = parse_text(plain);
        ASSERT_TRUE(std::holds_alternative<ParsedReferences>(other)) << plain;
        EXPECT_TRUE(std::get<ParsedReferences>(other).references.empty()) << plain;
    }
}

TEST(SessionReferences, RefusesUnfinishedInvalidAndTooMany) {
    struct Case {
        std::string text;
        std::string error;
    };
    const std::string unfinished(kUnfinished), invalid(kInvalidIdentity);
    // A link that is never closed gets its own text; a closed one with a malformed bucket or id
    // gets the other. The last row has five different ids, one more than allowed.
    const Case cases[] = {
        {"x @[l](quorvel-session:" + kBucket + "/abc", unfinished},
        {reference_text("abc", "0123456789abcde"), invalid},  // 15 digits
        {reference_text("abc", "0123456789abcdeg"), invalid},
        {reference_text(std::string(129, 'a')), invalid},
        {reference_text("a.b"), invalid},
        {reference_text(""), invalid},
        {"@[l](quorvel-session:" + kBucket + ")", invalid},  // no "/"
        {reference_text("a") + " " + reference_text("b") + " " + reference_text("c") + " " + reference_text("d") + " " + reference_text("e"),
         "At most 4 session references per message"},
    };
    for (const Case& c : cases) {
        auto parsed = parse_text(c.text);
        ASSERT_TRUE(std::holds_alternative<std::string>(parsed)) << c.text;
        EXPECT_EQ(std::get<std::string>(parsed), c.error) << c.text;
    }

    // Many openings without a reference are plain text, however long.
    std::string many;
    // This makes 400,000 characters with 100,000 openings. Searching the rest of the text again
    // from each opening would take quadratic time.
    for (int i = 0; i < 100000; ++i) many += " @[x";
    EXPECT_TRUE(std::get<ParsedReferences>(parse_text(many + "] and " + reference_text("a"))).references.size() == 1);
    EXPECT_TRUE(std::get<ParsedReferences>(parse_text(many)).references.empty());

    // The same reference five times counts once; 128 characters is still an id.
    const std::string same = reference_text("a") + " " + reference_text("a") + " " + reference_text("a") + " " + reference_text("a") + " " + reference_text("a");
    // The limit of four counts distinct references, so five copies of one pass.
    EXPECT_EQ(std::get<ParsedReferences>(parse_text(same)).references.size(), 1U);
    EXPECT_TRUE(is_valid_identity(kBucket, std::string(128, 'Z')));
}

}  // namespace
}  // namespace quorvel::capabilities::session::reference
