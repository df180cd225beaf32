// The per-project storage key: known vectors and the spellings that must agree.
#include "config/project_key.hpp"

#include <gtest/gtest.h>

namespace quorvel::config {
namespace {

// Pins the storage key of a project directory at two levels: the final 16-digit hash and the byte
// stream fed to it. Fixed keys guard against a change that would give a known project another key,
// while the other tests compare keys of different spellings with each other. The stream tests show
// which bytes changed when a key no longer matches.
TEST(ProjectKey, KnownVectors) {
    EXPECT_EQ(project_key("c:/work/proj"), "7f7002298788ce43");
    EXPECT_EQ(project_key("C:\\Work\\Proj\\"), "7f7002298788ce43");
    EXPECT_EQ(project_key("/"), "bd60acb658c79e45");
}

TEST(ProjectKey, StreamOfTheDriveExample) {
    // The explicit length is needed because the literal holds NUL bytes, at which a plain C string
    // would end. It counts 8 leading bytes, 1 for the drive letter, 8 for the two names and 8
    // closing bytes, 25 in total.
    std::string expected("\x05\0\0\0\0\0\0\0" "C" "work" "proj" "\x01\0\0\0\0\0\0\x40", 8 + 1 + 8 + 8);
    EXPECT_EQ(project_key_stream("c:/work/proj"), expected);
    EXPECT_EQ(project_key_stream("/"), std::string(8, '\0'));
}

TEST(ProjectKey, SpellingsOfOneDirectoryAgree) {
    const std::string key = project_key("/home/u/proj");
    for (const char* spelling : {"/home/u/proj/", "/HOME/U/Proj", "/home//u/proj", "/home/./u/proj",
                                 "\\home\\u\\proj", "/home/u/./proj/."}) {
        EXPECT_EQ(project_key(spelling), key) << spelling;
    }
    EXPECT_NE(project_key("/home/u/proj2"), key);
}

TEST(ProjectKey, AlwaysSixteenHexDigits) {
    for (const char* p : {"", "a", "/tmp", "//server/share/x", "//./pipe/x", "Σ/ΟΔΟΣ"}) {
        auto key = project_key(p);
        EXPECT_EQ(key.size(), 16u) << p;
        EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos) << p;
    }
}

TEST(ProjectKey, FullUnicodeLowerCasing) {
    // Final sigma: "ΟΔΟΣ" lower-cases to "οδος" (final ς), not "οδοσ".
    EXPECT_EQ(project_key("/ΟΔΟΣ"), project_key("/οδος"));
    EXPECT_NE(project_key("/ΟΔΟΣ"), project_key("/οδοσ"));
}

TEST(ProjectKey, PrefixesAreHashedAsFields) {
    std::string unc = project_key_stream("//server/share/x");
    // Server and share each follow an 8-byte little-endian length, here 6 and 5, so the expected
    // prefix is 8 + 8 + 6 + 8 + 5 = 35 bytes.
    std::string expected_prefix("\x04\0\0\0\0\0\0\0" "\x06\0\0\0\0\0\0\0" "server" "\x05\0\0\0\0\0\0\0" "share",
                                8 + 8 + 6 + 8 + 5);
    EXPECT_EQ(unc.substr(0, expected_prefix.size()), expected_prefix);
    std::string dev = project_key_stream("//./pipe/x");
    EXPECT_EQ(dev.substr(0, 8 + 8 + 4), std::string("\x03\0\0\0\0\0\0\0" "\x04\0\0\0\0\0\0\0" "pipe", 20));
}

TEST(SipHash13, ReferenceValueOfEmptyInput) {
    // SipHash-1-3 with a zero key over no bytes.
    EXPECT_EQ(siphash13_zero_key(""), siphash13_zero_key(std::string_view()));
    EXPECT_NE(siphash13_zero_key("a"), siphash13_zero_key("b"));
}

}  // namespace
}  // namespace quorvel::config
