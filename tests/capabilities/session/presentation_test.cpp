// The presentation sidecar: its pretty file, the reading forms and refusals, the checks at both
// sides of each limit, the layout's file name and the turn filter.
#include "capabilities/session/presentation.hpp"

#include <gtest/gtest.h>

#include "capabilities/session/meta_store.hpp"
#include "capabilities/session/store_fixture.hpp"

namespace quorvel::capabilities::session {
namespace {

using namespace testing;

// Builds presentation entries for the tests below, which follow a sidecar from text to disk and
// back. The codec tests pin the written bytes and the shapes the reader accepts or refuses, and
// the checks try values on both sides of each limit. The disk test then goes through the store
// functions, where the session's index decides the file name and a missing file is told apart from
// a bad one. The last test covers filtering entries by turn and comparing two files.
PresentationEntry shown(DisplayAnchor anchor, PresentationRole role, std::string text) {
    return PresentationEntry{anchor, role, std::move(text)};
}

TEST(PresentationCodec, PrettyFileKeysInOrder) {
    // An empty list is written as `[]` on the same line, and the text has no final newline.
    EXPECT_EQ(*encode_presentation(PresentationFile{}, "presentation"), "{\n  \"v\": 1,\n  \"entries\": []\n}");
    PresentationFile one{1, {shown(DisplayAnchor::after_turn(3), PresentationRole::Assistant, "done")}};
    // The whole text is compared, so a change of indent or key order fails here even when the
    // result would still decode.
    EXPECT_EQ(*encode_presentation(one, "presentation"),
              "{\n  \"v\": 1,\n  \"entries\": [\n    {\n      \"anchor\": {\n        \"kind\": \"after_turn\",\n"
              "        \"turn_id\": 3\n      },\n      \"role\": \"assistant\",\n      \"text\": \"done\"\n    }\n  ]\n}");
    EXPECT_EQ(*decode_presentation(*encode_presentation(one, "presentation")), one);
}

TEST(PresentationCodec, ReadingForms) {
    struct Case {
        const char* text;
        PresentationEntry entry;
    };
    // The reader takes more shapes than the writer makes. In the first case the keys are in
    // another order and the unknown `x` is skipped. In the second, objects are given as arrays and
    // matched by position. In the third, the role is an object with one key and a null value.
    const Case cases[] = {
        {R"({"v":1,"entries":[{"anchor":{"turn_id":4,"kind":"after_turn"},"role":"user","text":"t","x":0}]})",
         shown(DisplayAnchor::after_turn(4), PresentationRole::User, "t")},
        {R"([1,[[{"kind":"at_start"},"assistant","t"]]])", shown(DisplayAnchor::at_start(), PresentationRole::Assistant, "t")},
        {R"({"v":1,"entries":[{"anchor":{"kind":"at_start"},"role":{"user":null},"text":"t"}]})",
         shown(DisplayAnchor::at_start(), PresentationRole::User, "t")},
    };
    for (const Case& c : cases) {
        auto file = decode_presentation(c.text);
        ASSERT_TRUE(file) << c.text << ": " << file.error().to_string();
        ASSERT_EQ(file->entries.size(), 1u) << c.text;
        EXPECT_EQ(file->entries[0], c.entry) << c.text;
    }
    // In order: an unknown role, `after_turn` without its id, an unknown kind, a repeated key,
    // text after the document, a missing `v`, and an array that stops before the entries.
    for (const char* bad : {
             R"({"v":1,"entries":[{"anchor":{"kind":"at_start"},"role":"system","text":"t"}]})",
             R"({"v":1,"entries":[{"anchor":{"kind":"after_turn"},"role":"user","text":"t"}]})",
             R"({"v":1,"entries":[{"anchor":{"kind":"before"},"role":"user","text":"t"}]})",
             R"({"v":1,"entries":[{"anchor":{"kind":"at_start"},"role":"user","text":"t","text":"u"}]})",
             R"({"v":1,"entries":[]} x)",
             R"({"entries":[]})",
             R"([1])",
         }) {
        auto refused = decode_presentation(bad);
        ASSERT_FALSE(refused) << bad;
        EXPECT_EQ(store_error_as<store_err::Corrupt>(refused.error())->kind, "presentation") << bad;
    }
    // The kind is the same for every refusal above, so the message is checked once to make sure it
    // names the offending value.
    EXPECT_NE(decode_presentation(R"({"v":1,"entries":[{"anchor":{"kind":"at_start"},"role":"system","text":""}]})")
                  .error()
                  .to_string()
                  .find("unknown variant `system`"),
              std::string::npos);
}

TEST(PresentationChecks, VersionsAnchorsAndLimits) {
    // Takes the error without checking for one, so it may only be given files that are refused.
    auto error_of = [](const PresentationFile& file) { return validate_presentation(file).error().to_string(); };
    // Version 0 is reported as corrupt, while version 2 is reported as newer than the supported
    // one, so a reader can tell the two apart.
    EXPECT_EQ(error_of(PresentationFile{0, {}}), "corrupt presentation: unsupported historical schema v0");
    EXPECT_EQ(error_of(PresentationFile{2, {}}), "presentation schema v2 > supported v1");
    EXPECT_EQ(error_of(PresentationFile{1, {shown(DisplayAnchor::after_turn(0), PresentationRole::User, "")}}),
              "corrupt presentation anchor: AfterTurn requires a non-zero turn id");

    // Entries built by default pass the checks, so only their number matters here: 100000 is
    // accepted and 100001 is not.
    PresentationFile many{1, std::vector<PresentationEntry>(100000)};
    EXPECT_TRUE(validate_presentation(many));
    many.entries.emplace_back();
    EXPECT_EQ(store_error_as<store_err::TooLarge>(validate_presentation(many).error())->kind, "presentation entries");

    // 8388608 is 8 * 1024 * 1024. That size is still accepted, and one more character gives the
    // 8388609 reported in `actual`.
    PresentationFile text{1, {shown(DisplayAnchor::at_start(), PresentationRole::User, std::string(8388608, 't'))}};
    EXPECT_TRUE(validate_presentation(text));
    text.entries[0].text += 't';
    auto too_long = validate_presentation(text);
    ASSERT_FALSE(too_long);
    const auto* big = store_error_as<store_err::TooLarge>(too_long.error());
    ASSERT_NE(big, nullptr);
    EXPECT_EQ(big->kind, "presentation text");
    EXPECT_EQ(big->actual, 8388609u);
}

TEST(PresentationFileOnDisk, LayoutNameLimitsAndMissingFiles) {
    TempDir dir;
    const PresentationFile file{1, {shown(DisplayAnchor::at_start(), PresentationRole::User, "hello")}};
    ASSERT_TRUE(write_presentation(dir.path(), "s1", file));
    EXPECT_TRUE(std::filesystem::exists(dir / "s1.ui.json"));  // legacy layout without an index
    EXPECT_EQ(*read_presentation(dir.path(), "s1"), file);

    // The index has to be written first: it is what turns the name from `s2.ui.json` into `s2.ui`.
    ASSERT_TRUE(write_index(dir.path(), native_meta("s2")));
    ASSERT_TRUE(write_presentation(dir.path(), "s2", file));
    EXPECT_TRUE(std::filesystem::exists(dir / "s2.ui"));
    auto stored = load_presentation_opt(dir.path(), "s2");
    // Two checks in one: the load succeeded, and it found a file.
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ((*stored)->bytes, read_file(dir / "s2.ui"));
    // A missing file is a success with an empty value here, whereas `read_presentation` turns it
    // into a `not_found` error.
    EXPECT_FALSE(load_presentation_opt(dir.path(), "s3").value());
    EXPECT_EQ(read_presentation(dir.path(), "s3").error().kind(), ErrorKind::not_found);

    // The refused version must leave no file behind. `s4` has no index, so the legacy name is the
    // one to look for.
    EXPECT_FALSE(write_presentation(dir.path(), "s4", PresentationFile{2, {}}));
    EXPECT_FALSE(std::filesystem::exists(dir / "s4.ui.json"));

    write_plain(dir / "s1.ui.json", "");
    // Growing an empty file reaches one byte over the limit without building that much text. Its
    // content would not parse either, so the error also shows that size is reported ahead of
    // content.
    std::filesystem::resize_file(dir / "s1.ui.json", kPresentationLimit + 1);
    EXPECT_EQ(store_error_as<store_err::TooLarge>(read_presentation(dir.path(), "s1").error())->kind, "presentation");
    // The caller's own limit of 100 is the one named in the error.
    EXPECT_EQ(store_error_as<store_err::TooLarge>(load_presentation_upto(dir.path(), "s1", 100).error())->limit, 100u);
}

TEST(PresentationTurns, RetainAndChange) {
    std::vector<PresentationEntry> entries{shown(DisplayAnchor::at_start(), PresentationRole::User, "a"),
                                           shown(DisplayAnchor::after_turn(1), PresentationRole::User, "b"),
                                           shown(DisplayAnchor::after_turn(2), PresentationRole::User, "c"),
                                           shown(DisplayAnchor::after_turn(1), PresentationRole::User, "d")};
    // Keeps turn 1 only. The entry at the start belongs to no turn and stays, `c` on turn 2 goes,
    // and the rest keep their order, which gives `abd`.
    retain_presentation_turns(entries, {1});
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].text + entries[1].text + entries[2].text, "abd");

    const PresentationFile a{1, entries};
    PresentationFile role = a;
    role.entries[1].role = PresentationRole::Assistant;
    // A null pointer stands for having no file: null against a file is a change, null against null
    // is not. A different role alone is enough to count as one.
    EXPECT_FALSE(presentation_changed(&a, &a));
    EXPECT_TRUE(presentation_changed(&a, &role));
    EXPECT_TRUE(presentation_changed(nullptr, &a));
    EXPECT_FALSE(presentation_changed(nullptr, nullptr));
}

}  // namespace
}  // namespace quorvel::capabilities::session
