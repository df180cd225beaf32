// The checks every rewind store operation makes before a value reaches git.
#include "capabilities/session/rewind_store.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

namespace quorvel::capabilities::session {
namespace {

// Checks the guards that stand between a caller's text and git: tree ids and relative paths pass
// through tables of good and bad values, and capture ref names are compared for uniqueness.
TEST(RewindStoreChecks, TreeIdsAndRelativePaths) {
    const std::string sha1(40, 'a');
    const std::string sha256(64, '0');
    struct IdCase {
        std::string id;
        bool ok;
    };
    // Lengths of 40 and 64 pass while 39 and 41 fail, and capitals, ref names, option-like text
    // and a trailing line end are refused.
    const IdCase ids[] = {
        {sha1, true},          {sha256, true},      {std::string(39, 'a'), false}, {std::string(41, 'a'), false},
        {"HEAD", false},       {"", false},         {std::string(40, 'A'), false}, {"--output=/tmp/x", false},
        {sha1 + "\n", false},
    };
    for (const IdCase& c : ids) EXPECT_EQ(static_cast<bool>(check_tree_id(c.id)), c.ok) << c.id;

    struct PathCase {
        std::string path;
        bool ok;
    };
    // The string with a zero byte is built with its length of 3; as a plain literal it would end
    // at "a", which is a valid path.
    const PathCase paths[] = {
        {"src/main.c", true},    {"a", true},        {".hidden/x", true},   {"", false},
        {"/etc/passwd", false},  {"../up", false},   {"a/../../b", false},  {"a/./b", false},
        {"a//b", false},         {"a/", false},      {"a\\..\\b", false},   {std::string("a\0b", 3), false},
        {"..", false},           {"a/..", false},
    };
    for (const PathCase& c : paths) EXPECT_EQ(static_cast<bool>(check_relative_path(c.path)), c.ok) << c.path;
    EXPECT_EQ(check_relative_path("../x").error().message(), "unsafe workspace checkpoint path: ../x");
}

TEST(RewindStoreChecks, PinNamesAreUniqueAndCarryProcessAndTime) {
    // Both calls get the same time in the same process, so only the part after the time can make
    // the names differ.
    const std::string first = capture_pin_name(1700000000123);
    const std::string second = capture_pin_name(1700000000123);
    EXPECT_NE(first, second);
    EXPECT_TRUE(first.starts_with("refs/quorvel/capture/" + std::to_string(::getpid()) + "-1700000000123-")) << first;
}

}  // namespace
}  // namespace quorvel::capabilities::session
