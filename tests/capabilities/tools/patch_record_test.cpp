// The imported-patch record codec and the input-artifact store it is kept in.
#include "capabilities/tools/patch_record.hpp"

#include <gtest/gtest.h>

#include "base/hash.hpp"
#include "capabilities/support/temp_tree.hpp"
#include "capabilities/tools/artifact_store.hpp"

namespace quorvel::capabilities::tools::patch_record {
namespace {

// Checks that a patch record survives being written as compact JSON and read back, and that the
// store it goes into keeps one file for each content. Encoding turns raw bytes into arrays of
// numbers, so content that is not text passes through unchanged; it refuses records that are too
// large or have a root that is not UTF-8. Decoding accepts a few other forms of the same record
// and gives a specific message for a bad one. The store test works on plain bytes, separately from
// the codec.
TEST(PatchRecord, EncodesCompactlyInKeyOrderAndReadsBack) {
    Record record;
    record.root = "/w/\"q\"";
    // The explicit length is needed: without it the string would end at the leading zero byte.
    record.patch = std::string("\x00\x7f\xff", 3);
    // An empty string and an absent value must stay apart: the first is written as [], the second
    // as null.
    record.targets.push_back({"a.txt", std::string("ab"), std::string()});
    record.targets.push_back({"b.txt", std::nullopt, std::string("z")});
    auto text = encode(record);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, R"({"version":1,"root":"/w/\"q\"","patch":[0,127,255],"targets":[)"
                     R"({"path":"a.txt","before":[97,98],"after":[]},{"path":"b.txt","before":null,"after":[122]}]})");
    auto back = decode(*text);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, record);
}

// Records as written take a fast path; the same record spaced out or escaped goes through the
// general reader. Both must read the same thing.
TEST(PatchRecord, CompactAndSpacedFormsReadAlike) {
    Record record;
    record.root = "/w/r\u00e9";
    record.patch = "--- a/x\n";
    record.targets.push_back({"x", std::string("a\n"), std::string("b\n")});
    record.targets.push_back({"y", std::nullopt, std::string(300, static_cast<char>(255))});
    auto text = encode(record);
    ASSERT_TRUE(text);
    std::string spaced = *text;
    spaced.insert(spaced.find("\"targets\""), " ");
    std::string escaped = *text;
    escaped.replace(escaped.find("\"x\""), 3, "\"\\u0078\"");
    for (const std::string& form : {*text, spaced, escaped}) {
        auto back = decode(form);
        ASSERT_TRUE(back) << form.substr(0, 120) << ": " << back.error().message();
        EXPECT_EQ(*back, record);
    }
    // These look almost like compact records, so the quick route must not let them pass: a leading
    // zero, a fraction, a number above 255, and a stray character after the closing brace.
    for (const std::string& odd : {std::string(R"({"version":1,"root":"/r","patch":[01],"targets":[]})"),
                                   std::string(R"({"version":1,"root":"/r","patch":[1.0],"targets":[]})"),
                                   std::string(R"({"version":1,"root":"/r","patch":[1000],"targets":[]})"),
                                   std::string(R"({"version":1,"root":"/r","patch":[],"targets":[]}x)")}) {
        EXPECT_FALSE(decode(odd)) << odd;
    }
}

TEST(PatchRecord, ReaderAcceptsItsAlternativesAndNamesItsRefusals) {
    // Stops right after the targets key, so each case built on it supplies the list and the
    // closing brace.
    const std::string head = R"({"version":1,"root":"/r","patch":[],"targets":)";
    struct Case {
        std::string text;
        std::string error;  // empty: reads
    };
    // A target may be an object or an array of three in field order, and unknown fields are
    // skipped even when nested. A missing `before` is an error although null is allowed, so a file
    // that did not exist has to be stated.
    const std::vector<Case> cases = {
        {head + R"([["p",null,[1]]],"extra":{"k":[1,{"x":2}]}})", ""},
        {head + R"([{"path":"p","before":[1],"after":[2],"note":"x"}]})", ""},
        {head + R"([{"path":"p","after":[2]}]})", "missing field `before`"},
        {head + R"([{"path":"p","before":[1],"before":[1],"after":[2]}]})", "duplicate field `before`"},
        {head + R"([{"path":"p","before":[256],"after":[2]}]})", "invalid value: integer `256`, expected u8"},
        {head + R"([{"path":"p","before":[-1],"after":[2]}]})", "invalid value: integer `-1`, expected u8"},
        {head + R"([["p",null]]})", "invalid length 2, expected struct Target with 3 elements"},
        {R"({"version":1,"root":"/r","targets":[]})", "missing field `patch`"},
        {R"({"version":1,"version":1,"root":"/r","patch":[],"targets":[]})", "duplicate field `version`"},
        {"5", "invalid type: an integer, expected struct Record"},
    };
    for (const Case& c : cases) {
        auto read = decode(c.text);
        if (c.error.empty()) {
            EXPECT_TRUE(read) << c.text << ": " << read.error().message();
        } else {
            ASSERT_FALSE(read) << c.text;
            // Compares the start of the message, since more detail may follow it.
            EXPECT_EQ(read.error().message().substr(0, c.error.size()), c.error) << read.error().message();
        }
    }
}

TEST(PatchRecord, OversizedRecordsAreRefusedBeforeWriting) {
    Record record;
    record.root = "/r";
    // The numbers and commas alone come to 67108863 bytes, one under the limit because the last
    // number has no comma. The brackets and the other fields push the record over it.
    record.patch = std::string((64u << 20) / 4, static_cast<char>(200));  // four bytes each: "200,"
    auto text = encode(record);
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().message(), "encoded input record exceeds 64 MiB limit");
    record.root = "\xff";
    // Clearing the patch takes size out of the question, leaving the root as the reason for the
    // refusal.
    record.patch.clear();
    EXPECT_FALSE(encode(record));  // a root that is not UTF-8 cannot be written
}

TEST(InputArtifactStore, StoresByDigestOnceAndDetectsCorruption) {
    quorvel::testing::TempTree tree;
    // The session name is hashed to make the folder name. The .gitignore goes in that folder, and
    // the artifacts go one level down in inputs.
    const auto dir = artifacts::input_session_dir(tree.path(), "session-1");
    EXPECT_EQ(dir, tree.path() / "input-sessions" / hash::sha256_hex("session-1"));
    auto first = artifacts::store_input_artifact(dir, "bytes");
    ASSERT_TRUE(first);
    // Input artifacts are named by the full 64-digit digest, where output artifacts use its first
    // 16 digits.
    EXPECT_EQ(*first, hash::sha256_hex("bytes"));
    auto again = artifacts::store_input_artifact(dir, "bytes");
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *first);
    EXPECT_EQ(quorvel::testing::TempTree::slurp(dir / ".gitignore"), "*\n");
    std::size_t entries = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir / "inputs")) entries += entry.is_regular_file();
    EXPECT_EQ(entries, 1u);

    auto empty = artifacts::store_input_artifact(dir, "");
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

    // Plants wrong content under the right digest. An existing file is compared with the new bytes
    // here, so the save fails instead of returning an id for other content.
    tree.file("input-sessions/" + hash::sha256_hex("session-1") + "/inputs/" + hash::sha256_hex("other"), "tampered");
    auto collided = artifacts::store_input_artifact(dir, "other");
    ASSERT_FALSE(collided);
    EXPECT_EQ(collided.error().message(), "input artifact hash collision or corruption");

    const auto blocked = artifacts::input_session_dir(tree.path(), "session-2");
    tree.dir("input-sessions/" + hash::sha256_hex("session-2") + "/.gitignore");
    auto refused = artifacts::store_input_artifact(blocked, "x");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "artifact .gitignore must be a regular file");
}

}  // namespace
}  // namespace quorvel::capabilities::tools::patch_record
