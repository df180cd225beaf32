// The memory.md line format: what parses, what is refused and why, byte-exact joins, patches.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "capabilities/memory/document.hpp"

namespace quorvel::capabilities::memory {
namespace {

using namespace std::chrono_literals;

// Checks memory entries on their way from text to structure and back, then the edits made to them.
// meta_line puts a line together from bullet, content and JSON, so a case can spoil one part and
// leave the rest valid. parse_entry_line has three outcomes, which is why tests look twice: an
// error, success without an entry for prose, and success with one. The patch tests change a single
// entry step by step and pass the time in, so they do not depend on the real clock.
std::string meta_line(std::string_view bullet, std::string_view content, std::string_view json) {
    return std::string(bullet) + std::string(content) + " <!-- quorvel-memory:v1 " + std::string(json) + " -->";
}

TEST(MemoryEntryLine, EdgeCases) {
    struct Case {
        const char* label;
        std::string line;
        // Compared as a prefix, so the parser may add details after the expected text.
        std::string error;  // empty: parses
    };
    // The pairs here sit on either side of a limit: 96 bytes pass for an ID and 97 do not, 128
    // pass for a topic and 129 do not.
    const std::string id96(96, 'a');
    const std::string id97(97, 'a');
    const std::string topic128(128, 't');
    const std::string topic129(129, 't');
    // A repeated or unknown key is refused instead of skipped. Content that is blank counts as no
    // bullet entry at all, hence the shared message. In the array form values go by position, in
    // the field order that the unknown-key message lists: "style" is fifth, so it is the topic.
    const std::vector<Case> cases = {
        {"spaces around", "   " + meta_line("- ", "fact", R"({"id":"m-1"})") + "  \n", ""},
        {"other version", "- fact <!-- quorvel-memory:v2 {\"id\":\"m-1\"} -->",
         "unsupported or malformed memory metadata version; use a compatible build"},
        {"no bullet", meta_line("", "fact", R"({"id":"m-1"})"), "memory metadata must be attached to a bullet entry"},
        {"unknown key", meta_line("- ", "fact", R"({"id":"m-1","colour":"red"})"),
         "invalid memory metadata: unknown field `colour`, expected one of `id`, `created_at`, `updated_at`, "
         "`expires_at`, `topic`, `source`, `status`, `pinned`"},
        {"repeated key", meta_line("- ", "fact", R"({"id":"m-1","id":"m-2"})"),
         "invalid memory metadata: duplicate field `id`"},
        {"id of 96 bytes", meta_line("- ", "fact", R"({"id":")" + id96 + R"("})"), ""},
        {"id of 97 bytes", meta_line("- ", "fact", R"({"id":")" + id97 + R"("})"), "invalid memory entry ID"},
        {"id with a slash", meta_line("- ", "fact", R"({"id":"a/b"})"), "invalid memory entry ID"},
        {"id with a space", meta_line("- ", "fact", R"({"id":"a b"})"), "invalid memory entry ID"},
        {"bad timestamp", meta_line("- ", "fact", R"({"id":"m-1","created_at":"yesterday"})"),
         "invalid memory timestamp"},
        {"offset timestamp", meta_line("- ", "fact", R"({"id":"m-1","expires_at":"2030-01-01T00:00:00+02:00"})"), ""},
        {"topic of 128", meta_line("- ", "fact", R"({"id":"m-1","topic":")" + topic128 + R"("})"), ""},
        {"topic of 129", meta_line("- ", "fact", R"({"id":"m-1","topic":")" + topic129 + R"("})"),
         "memory topic/source is too long or contains a newline"},
        {"source with newline", meta_line("- ", "fact", R"({"id":"m-1","source":"a\nb"})"),
         "memory topic/source is too long or contains a newline"},
        {"empty content", meta_line("- ", " ", R"({"id":"m-1"})"), "memory metadata must be attached to a bullet entry"},
        {"bad status", meta_line("- ", "fact", R"({"id":"m-1","status":"gone"})"),
         "invalid memory metadata: unknown variant `gone`, expected one of `active`, `outdated`, `deprecated`"},
        {"array form", meta_line("- ", "fact", R"(["m-1",null,null,null,"style"])"), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        auto parsed = parse_entry_line(c.line);
        if (c.error.empty()) {
            ASSERT_TRUE(parsed) << parsed.error().to_string();
            // Success alone is not enough, since a line of prose also parses, with no entry.
            EXPECT_TRUE(parsed->has_value());
        } else {
            ASSERT_FALSE(parsed);
            EXPECT_TRUE(parsed.error().to_string().starts_with(c.error)) << parsed.error().to_string();
        }
    }
}

TEST(MemoryEntryLine, WhatALineReadsAs) {
    auto only_id = parse_entry_line(meta_line("- ", "fact", R"({"id":"m-1"})"));
    ASSERT_TRUE(only_id && *only_id);
    // Fields left out of the metadata take defaults: active, not pinned, no creation time.
    EXPECT_EQ((*only_id)->status, MemoryStatus::Active);
    EXPECT_FALSE((*only_id)->pinned);
    EXPECT_FALSE((*only_id)->created_at);

    // A quote mark before the bullet is how a deprecated entry is rendered, but the status written
    // in the metadata decides.
    auto quoted_active = parse_entry_line(meta_line("> - ", "fact", R"({"id":"m-1","status":"active"})"));
    ASSERT_TRUE(quoted_active && *quoted_active);
    EXPECT_EQ((*quoted_active)->status, MemoryStatus::Active);

    // A topic of blanks reads as no topic, not as an empty one.
    auto blank_topic = parse_entry_line(meta_line("- ", "fact", R"({"id":"m-1","topic":"   "})"));
    ASSERT_TRUE(blank_topic && *blank_topic);
    EXPECT_FALSE((*blank_topic)->topic);

    // A bullet without metadata is still an entry. Trailing blanks and the line ending are cut,
    // and the ID is derived: 7 characters of "legacy-" and 64 hex digits make 71.
    auto legacy = parse_entry_line("- plain fact  \r\n");
    ASSERT_TRUE(legacy && *legacy);
    EXPECT_EQ((*legacy)->content, "plain fact");
    EXPECT_EQ((*legacy)->id.size(), 71u);
    EXPECT_TRUE((*legacy)->id.starts_with("legacy-"));

    // None of these is an error. The last one shows that a quoted bullet needs metadata to count
    // as an entry, unlike a plain one.
    for (const char* prose : {"# Heading", "", "some prose", "> - quoted without metadata"}) {
        auto none = parse_entry_line(prose);
        ASSERT_TRUE(none) << prose;
        EXPECT_FALSE(*none) << prose;
    }
}

TEST(MemoryEntryLine, RenderingRoundTripsAndEscapesAngleBrackets) {
    MemoryEntry entry;
    entry.content = "use <T> in templates";
    entry.id = "m-1";
    entry.topic = "c++ <generics>";
    entry.status = MemoryStatus::Deprecated;
    entry.pinned = true;
    const std::string line = *render_entry_line(entry);
    // Angle brackets are escaped inside the JSON, where a "-->" in a value would otherwise end the
    // HTML comment early. The content stands before the comment and keeps its <T>. Fields that are
    // not set are left out.
    EXPECT_EQ(line,
              "> - use <T> in templates <!-- quorvel-memory:v1 "
              R"({"id":"m-1","topic":"c++ \u003cgenerics\u003e","status":"deprecated","pinned":true} -->)");
    auto back = parse_entry_line(line);
    ASSERT_TRUE(back && *back);
    EXPECT_EQ(**back, entry);

    // The limit covers the whole line, not the content: 65,534 bytes are under 64 KiB, but the 4
    // bytes of "> - " already bring the line to 65,538, above 65,536.
    entry.content = std::string(65534, 'x');
    auto too_long = render_entry_line(entry);
    ASSERT_FALSE(too_long);
    EXPECT_EQ(too_long.error().message(),
              "memory entry exceeds the 64 KiB line limit; store long knowledge in a linked file");
}

TEST(MemoryDocumentText, HandWrittenDocumentsJoinBackByteForByte) {
    const std::string marked = meta_line("- ", "pinned fact", R"({"id":"m-7","pinned":true})");
    // Mixes what a rewrite could easily lose: CRLF endings, a missing final newline, prose between
    // entries, and an empty document.
    for (const std::string& text : {
             std::string("# Notes\r\n\r\n- first\r\nsome prose\r\n" + marked + "\r\n"),
             std::string("- no final feed\n" + marked),
             std::string("Just prose, no entries.\n\n> a quote\n"),
             std::string(),
         }) {
        auto document = parse_document(text);
        ASSERT_TRUE(document) << document.error().to_string();
        EXPECT_EQ(join_document(*document), text);
    }
    auto lines = parse_document("- a\n- a\n");
    ASSERT_TRUE(lines) << "identical plain bullets are tolerated";
    EXPECT_EQ(document_entries(*lines).size(), 2u);

    // An ID written in metadata has to be unique within the document, even when the two lines are
    // identical.
    auto twice = parse_document(marked + "\n" + marked + "\n");
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error().message(), "duplicate persisted memory ID");
}

TEST(MemoryEntryPatch, ExpiryAndUpdatedAt) {
    const Instant now = *parse_timestamp("2026-01-01T00:00:00Z");
    MemoryEntry entry;
    entry.content = "fact";
    entry.id = "m-1";
    entry.topic = "style";
    entry.updated_at = "2026-06-01T00:00:00.000Z";  // a clock that went backwards since

    MemoryPatch same;
    // Sets the topic to the value it already has, so the patch succeeds without counting as a
    // change.
    same.topic = "style";
    ASSERT_TRUE(apply_patch(entry, same, now));
    EXPECT_EQ(entry.updated_at, "2026-06-01T00:00:00.000Z") << "no change, no new stamp";

    MemoryPatch pin;
    pin.pinned = true;
    // The pin is a real change, but now is in January and the stored stamp in June, so the later
    // stamp stays.
    ASSERT_TRUE(apply_patch(entry, pin, now));
    EXPECT_EQ(entry.updated_at, "2026-06-01T00:00:00.000Z") << "never moves backwards";
    MemoryPatch unpin;
    unpin.pinned = false;
    // 2026 has 365 days, so this lands on 1 January 2027, past the June stamp, and the stamp moves
    // forward.
    ASSERT_TRUE(apply_patch(entry, unpin, now + 365 * 24h));
    EXPECT_EQ(entry.updated_at, "2027-01-01T00:00:00.000Z");

    MemoryPatch bad;
    bad.expires_at = std::string("soon");
    // A valid change next to the bad expiry: it must not reach the entry, so the whole patch has
    // to be checked before anything is written.
    bad.topic = "changed";
    const MemoryEntry before = entry;
    auto refused = apply_patch(entry, bad, now);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "invalid memory expiry timestamp");
    EXPECT_EQ(entry, before) << "a failed patch changes nothing";

    // The expiry bound is inclusive. One millisecond earlier, the same entry is still active.
    entry.expires_at = format_timestamp(now);
    entry.pinned = true;
    EXPECT_TRUE(is_expired(entry, now)) << "expiring exactly now is expired";
    EXPECT_FALSE(is_active(entry, now)) << "a pin does not protect from expiry";
    EXPECT_TRUE(is_active(entry, now - 1ms));
}

TEST(MemoryEntryIds, FormsOfIdsAndTimestamps) {
    const std::string id = new_entry_id();
    // Two characters of prefix and 36 after it.
    EXPECT_EQ(id.size(), 38u);
    EXPECT_TRUE(id.starts_with("m-"));
    // The digits are the SHA-256 of "abc", so a legacy ID depends on the text alone and is the
    // same on each read.
    EXPECT_EQ(legacy_id("abc"), "legacy-ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // The offset is taken off, 10:14 at +01:00 being 09:14 UTC, and the fraction is cut to
    // milliseconds, not rounded: .0429 gives .042, not .043.
    EXPECT_EQ(format_timestamp(*parse_timestamp("2025-03-07T10:14:05.0429+01:00")), "2025-03-07T09:14:05.042Z");
}

}  // namespace
}  // namespace quorvel::capabilities::memory
