// The capped text read: the cap at both sides, cuts that split a character, and what is refused.
#include "config/capped_text.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "../base/temp_dir.hpp"

namespace quorvel::config {
namespace {

using testing_support::TempDir;
using testing_support::write_plain;

// Writes exact byte strings into a temporary directory and reads them back with read_text_capped.
// Input lengths are built from kCappedTextCap, so the interesting byte lands exactly on, just
// before or just after the limit whatever its value. The first test covers reads that succeed,
// checking the kept text and the truncated flag. The second covers paths and bytes that must fail,
// plus the bad byte and the link that must not.
constexpr std::size_t kCappedTextCap = kTextFileCap;
// With cap - 1 filler bytes one byte of this character fits, with cap - 2 two fit, and with cap -
// 3 all of it does.
const std::string kEuroSign = "\xE2\x82\xAC";  // three bytes

TEST(ReadTextCapped, TheCapAndCutsAtCharacterBoundaries) {
    struct Case {
        const char* name;
        std::string bytes;
        std::string text;
        bool truncated;
    } cases[] = {
        {"exactly at the cap", std::string(kCappedTextCap, 'a'), std::string(kCappedTextCap, 'a'), false},
        {"one byte over", std::string(kCappedTextCap + 1, 'a'), std::string(kCappedTextCap, 'a'), true},
        {"a character ending at the cap", std::string(kCappedTextCap - 3, 'a') + kEuroSign + "b", std::string(kCappedTextCap - 3, 'a') + kEuroSign, true},
        {"the cap after the first byte of a character", std::string(kCappedTextCap - 1, 'a') + kEuroSign + std::string(1000000, 'b'),
         std::string(kCappedTextCap - 1, 'a'), true},
        {"the cap after the second byte of a character", std::string(kCappedTextCap - 2, 'a') + kEuroSign + std::string(1000000, 'b'),
         std::string(kCappedTextCap - 2, 'a'), true},
        {"a four-byte character split", std::string(kCappedTextCap - 1, 'a') + "\xF0\x9F\x98\x80", std::string(kCappedTextCap - 1, 'a'), true},
        {"small text", "hello " + kEuroSign + "\n", "hello " + kEuroSign + "\n", false},
        {"empty", "", "", false},
    };
    TempDir dir;
    for (const Case& c : cases) {
        // All cases reuse one file name, so each write has to replace the previous content, not
        // append to it.
        write_plain(dir / "f", c.bytes);
        auto read = read_text_capped(dir / "f");
        ASSERT_TRUE(read) << c.name << ": " << read.error().to_string();
        EXPECT_EQ(read->truncated, c.truncated) << c.name;
        // Together with the plain boolean comparison below, this makes a failure print two lengths
        // instead of dumping texts as long as the cap.
        EXPECT_EQ(read->text.size(), c.text.size()) << c.name;
        EXPECT_TRUE(read->text == c.text) << c.name;
    }
}

TEST(ReadTextCapped, RefusalsAndErrors) {
    TempDir dir;
    std::filesystem::create_directory(dir / "sub");
    // Nothing ever opens this FIFO for writing, so a plain blocking open for reading would hang
    // the test instead of returning an error.
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    write_plain(dir / "target", "linked text");
    std::filesystem::create_symlink(dir / "sub", dir / "link-to-dir");
    write_plain(dir / "bad-small", "ok \xFF then");
    // 0xC3 announces a two-byte character but 0x28 cannot continue it. The fault lies well inside
    // the kept part, so being over the cap does not excuse it.
    write_plain(dir / "bad-before-cut", "\xC3\x28" + std::string(kCappedTextCap + 10, 'a'));
    // 0xF8 can never start a UTF-8 character. It is the last byte within the cap, where a valid
    // lead byte would merely be cut off as an incomplete character.
    write_plain(dir / "bad-lead-at-cut", std::string(kCappedTextCap - 1, 'a') + "\xF8" + "zz");
    write_plain(dir / "bad-after-cut", std::string(kCappedTextCap, 'a') + "\xFF");
    struct Case {
        const char* name;
        ErrorKind kind;  // ErrorKind::other: read succeeds
        std::string message;
    } cases[] = {
        {"sub", ErrorKind::invalid_input, "not a regular file"},
        {"fifo", ErrorKind::invalid_input, "not a regular file"},
        {"link-to-dir", ErrorKind::invalid_input, "not a regular file"},
        {"missing", ErrorKind::not_found, ""},
        {"bad-small", ErrorKind::invalid_data, ""},
        {"bad-before-cut", ErrorKind::invalid_data, ""},
        {"bad-lead-at-cut", ErrorKind::invalid_data, ""},
        {"bad-after-cut", ErrorKind::other, ""},  // the bad byte is past what is kept
    };
    for (const Case& c : cases) {
        auto read = read_text_capped(dir / c.name);
        if (c.kind == ErrorKind::other) {
            ASSERT_TRUE(read) << c.name << ": " << read.error().to_string();
            EXPECT_TRUE(read->truncated) << c.name;
            continue;
        }
        ASSERT_FALSE(read) << c.name;
        EXPECT_EQ(read.error().kind(), c.kind) << c.name << ": " << read.error().to_string();
        // An empty message means that only the error kind is fixed, not its wording.
        if (!c.message.empty()) {
            EXPECT_EQ(read.error().to_string(), c.message) << c.name;
        }
    }

    // Links are followed and judged by their target: this one reads, while link-to-dir above is
    // refused.
    std::filesystem::create_symlink(dir / "target", dir / "link");
    auto linked = read_text_capped(dir / "link");
    ASSERT_TRUE(linked) << linked.error().to_string();
    EXPECT_EQ(linked->text, "linked text");
}

}  // namespace
}  // namespace quorvel::config
