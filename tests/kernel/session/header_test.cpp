// The event-log header: key order, what is left out, defaults and refusals on reading.
#include "kernel/session/header.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json.hpp"

namespace quorvel::kernel::session {
namespace {

using Json = nlohmann::ordered_json;

// Parsing and decoding are separate steps, and an error from either comes back through the same
// Result. Unlike the direct nlohmann parse used in the event tests, malformed text is reported
// here as an error value and does not throw.
Result<SessionHeader> read_header(std::string_view text) {
    auto parsed = json::parse(text);
    if (!parsed) return parsed.error();
    return session_header_from_json(*parsed);
}

// The keys arrive as created_at, id, version and leave as version, id, created_at. A missing
// "inherited" reads as 0 and is written out even so, while the other optional fields stay out of
// the text when absent.
TEST(SessionHeader, MinimalHeaderReadsWithDefaultsAndWritesInheritedBack) {
    auto header = read_header(R"({"created_at":5,"id":"s1","version":3})");
    ASSERT_TRUE(header) << header.error().to_string();
    EXPECT_EQ(header->version, 3u);
    EXPECT_EQ(header->inherited, 0u);
    EXPECT_FALSE(header->cwd || header->parent || header->context || header->member);
    EXPECT_EQ(to_json(*header).dump(), R"({"version":3,"id":"s1","created_at":5,"inherited":0})");
}

TEST(SessionHeader, FullHeaderKeepsTheFieldOrderWhateverTheOrderRead) {
    // Both objects have their keys out of order, and the member carries an unknown "extra". The
    // text written back has the fixed order at both levels and drops the unknown key, and no
    // "model" appears because none was given.
    auto header = read_header(R"({"member":{"scope":["src/**"],"branch":"b","task":"t","role":"r","name":"n","extra":1},
        "context":"ctx","inherited":4,"parent":"p","cwd":"/w","created_at":9,"id":"s2","version":15})");
    ASSERT_TRUE(header) << header.error().to_string();
    ASSERT_TRUE(header->member);
    EXPECT_EQ(header->member->scope, std::vector<std::string>{"src/**"});
    EXPECT_EQ(to_json(*header).dump(),
              R"({"version":15,"id":"s2","created_at":9,"cwd":"/w","parent":"p","inherited":4,"context":"ctx",)"
              R"("member":{"name":"n","role":"r","task":"t","branch":"b","scope":["src/**"]}})");
}

TEST(SessionHeader, NullAndEmptyValuesCountAsAbsent) {
    // The first record has a null member, the second a member whose own fields are empty or null,
    // so absence is tested at both levels.
    for (const char* text : {R"({"version":15,"id":"s","created_at":1,"member":null,"parent":null})",
                             R"({"version":15,"id":"s","created_at":1,"member":{"name":"n","role":"r","task":"t","scope":[],"model":null}})"}) {
        auto header = read_header(text);
        ASSERT_TRUE(header) << text << ": " << header.error().to_string();
        EXPECT_FALSE(header->parent);
        // Only the second record gets here, since a null member reads as no member. Its empty
        // scope and null model must then vanish from the written text.
        if (header->member) {
            EXPECT_TRUE(header->member->scope.empty());
            EXPECT_FALSE(header->member->model);
            EXPECT_EQ(to_json(*header->member).dump(), R"({"name":"n","role":"r","task":"t"})");
        }
    }
}

TEST(SessionHeader, RefusedRecords) {
    struct Case {
        const char* text;
        const char* message;
    };
    // An error inside the member is prefixed with the field that holds it, so the message leads to
    // the nested place. The version 4294967296 is 2^32, one past the largest u32.
    const Case cases[] = {
        {R"({"version":15,"created_at":1})", "missing field `id`"},
        {R"({"version":15,"id":"s","created_at":1,"member":{"name":"n","role":"r"}})", "`member`: missing field `task`"},
        {R"({"version":15,"id":"s","created_at":-1})", "`created_at`: invalid value: integer `-1`, expected an unsigned integer"},
        {R"({"version":4294967296,"id":"s","created_at":1})", "`version`: invalid value: integer `4294967296`, expected u32"},
    };
    for (const Case& c : cases) {
        auto header = read_header(c.text);
        ASSERT_FALSE(header) << c.text;
        // The whole message is compared, not a fragment as in the event tests, so a change of
        // wording or of the field prefix must be made here too.
        EXPECT_EQ(header.error().to_string(), c.message) << c.text;
    }
    // The repeated key is refused even though both values are the same. A plain nlohmann parse
    // would quietly keep the last one.
    EXPECT_FALSE(read_header(R"({"version":15,"version":15,"id":"s","created_at":1})")) << "a key given twice";
}

TEST(LogLine, DecodesHeaderAndEventLinesWithTheirDefaults) {
    struct Case {
        const char* text;
        bool header;
        std::optional<std::uint64_t> seq;
        std::uint64_t at;
        bool event;
    };
    // A missing or null seq stays empty, whereas a missing "at" becomes 0. The first row's event
    // has the unknown kind "x" and still decodes, because decoding a line leaves the event as
    // JSON; it is checked only when session_event_deserialize is called on it. Null for the header
    // or the event counts as absent.
    const Case cases[] = {
        {R"({"header":{"version":15,"id":"s","created_at":1},"event":{"kind":"x"}})", true, std::nullopt, 0, true},
        {R"({"seq":4,"event":{"kind":"turn_start","turn":1},"extra":[1]})", false, 4, 0, true},
        {R"({"header":null,"seq":null,"at":9,"event":null})", false, std::nullopt, 9, false},
    };
    for (const Case& c : cases) {
        auto value = json::parse(c.text);
        ASSERT_TRUE(value) << c.text;
        auto line = decode_log_line(*value);
        ASSERT_TRUE(line) << c.text << ": " << line.error().to_string();
        EXPECT_EQ(line->header.has_value(), c.header) << c.text;
        EXPECT_EQ(line->seq, c.seq) << c.text;
        EXPECT_EQ(line->at, c.at) << c.text;
        EXPECT_EQ(line->event != nullptr, c.event) << c.text;
    }
    // All three are valid JSON, so the refusal must come from decode_log_line: a line that is not
    // an object, a negative seq, and a header without its id.
    for (const char* bad : {R"([1])", R"({"seq":-1})", R"({"header":{"version":15}})"}) {
        auto value = json::parse(bad);
        ASSERT_TRUE(value) << bad;
        EXPECT_FALSE(decode_log_line(*value)) << bad;
    }
}

TEST(LogLine, EncodedLinesReadBack) {
    SessionHeader header{15, "team/a", 3, "/w", "p", 2, std::nullopt, MemberHeader{"a", "r", "t", {}, {}, {}, {}, {"x"}}};
    std::string text = encode_header_line(header);
    // The line brings its own newline, so encoded lines can be written one after another without a
    // separator being added.
    ASSERT_TRUE(text.ends_with("}\n"));
    auto value = json::parse(text);
    ASSERT_TRUE(value);
    EXPECT_EQ(decode_log_line(*value)->header, header);

    const EventRecord record{ev::TurnStart{2}, 5, 6};
    text = format_event_line(record);
    value = json::parse(text);
    ASSERT_TRUE(value);
    auto line = decode_log_line(*value);
    EXPECT_EQ(line->seq, 5u);
    EXPECT_EQ(line->at, 6u);
    // The event needs this second step because the decoded line holds only its JSON. The sequence
    // number 5 and the time 6 belong to the line and not to the event.
    EXPECT_EQ(session_event_deserialize(*line->event).value(), record.event);
}

}  // namespace
}  // namespace quorvel::kernel::session
