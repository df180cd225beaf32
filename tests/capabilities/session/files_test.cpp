// Session file checks on real links, folders and FIFOs, and the bounded read.
#include "capabilities/session/files.hpp"

#include <gtest/gtest.h>

#include "capabilities/session/store_error.hpp"
#include "capabilities/session/store_fixture.hpp"

namespace quorvel::capabilities::session {
namespace {

using namespace testing;

// When the error is some other kind, the returned text carries the whole error, so a failed
// comparison in a test prints what really came back instead of dereferencing a null pointer.
std::string unsafe_reason(const Error& e) {
    const auto* s = store_error(e);
    const auto* unsafe = s ? s->as<store_err::UnsafeFile>() : nullptr;
    return unsafe ? unsafe->reason : "not UnsafeFile: " + e.to_string();
}

TEST(SessionFiles, LinksFoldersAndFifosAreRefusedWithoutFollowingOrBlocking) {
    TempDir dir;
    write_plain(dir / "real", "secret");
    // The link points at a readable regular file, so following it would succeed; a refusal shows
    // that the link itself was examined.
    ASSERT_TRUE(sh("ln -s " + quote(dir / "real") + " " + quote(dir / "link")));
    ASSERT_TRUE(sh("mkfifo " + quote(dir / "fifo")));
    std::filesystem::create_directory(dir / "folder");
    for (const char* name : {"link", "fifo", "folder"}) {
        const auto path = dir / name;
        auto ensured = ensure_regular_file(path);
        ASSERT_FALSE(ensured) << name;
        EXPECT_EQ(unsafe_reason(ensured.error()), kNotRegularReason) << name;
        auto len = regular_file_len(path);
        ASSERT_FALSE(len) << name;
        EXPECT_EQ(unsafe_reason(len.error()), kNotRegularReason) << name;
        // Opening checks the handle itself: a FIFO opens without blocking and is then refused.
        auto opened = open_regular_file(path);
        ASSERT_FALSE(opened) << name;
        EXPECT_NE(store_error(opened.error()), nullptr) << name;
        auto written = open_shared_write(path);
        ASSERT_FALSE(written) << name;
        auto read = read_file_limited(path, "session meta", 100);
        ASSERT_FALSE(read) << name;
    }
    // Opening reports its own reason constant, different from the kNotRegularReason that the path
    // checks give for the same link.
    EXPECT_EQ(unsafe_reason(open_regular_file(dir / "link").error()), kOpenedNotRegularReason);
    EXPECT_EQ(unsafe_reason(open_shared_write(dir / "fifo").error()), kOpenedNotRegularReason);
    // The loop also tried to open the link for writing, so the target must still hold its bytes.
    EXPECT_EQ(read_file(dir / "real"), "secret");
}

TEST(SessionFiles, MissingFiles) {
    TempDir dir;
    // A missing path passes this check, while asking for its length is a not_found error: the
    // caller must not take success here as proof that the file exists.
    EXPECT_TRUE(ensure_regular_file(dir / "nope"));
    auto len = regular_file_len(dir / "nope");
    ASSERT_FALSE(len);
    EXPECT_EQ(len.error().message(), "session file not found: " + (dir / "nope").string());
    EXPECT_EQ(len.error().kind(), ErrorKind::not_found);
    EXPECT_FALSE(open_shared_write(dir / "nope"));
    EXPECT_FALSE(std::filesystem::exists(dir / "nope"));  // never created
}

TEST(SessionFiles, BoundedReadAtBothSidesOfTheLimit) {
    TempDir dir;
    write_plain(dir / "f", std::string(10, 'x'));
    // The limit is inclusive: 10 bytes pass with a limit of 10, and with 9 the error names both
    // the limit and the actual size.
    auto exact = read_file_limited(dir / "f", "session meta", 10);
    ASSERT_TRUE(exact);
    EXPECT_EQ(*exact, std::string(10, 'x'));
    auto over = read_file_limited(dir / "f", "session meta", 9);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().message(), "session meta exceeds 9 bytes/items (actual 10)");
}

TEST(SessionFiles, SharedWriteNeitherCreatesNorTruncates) {
    TempDir dir;
    write_plain(dir / "log", "abc");
    // Nothing is written through the descriptor, so any change to the content could only come from
    // the open itself.
    auto fd = open_shared_write(dir / "log");
    ASSERT_TRUE(fd) << fd.error().to_string();
    EXPECT_EQ(read_file(dir / "log"), "abc");
}

}  // namespace
}  // namespace quorvel::capabilities::session
