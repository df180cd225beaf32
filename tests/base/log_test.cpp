// Tests for the log destination, record format and the log file set-up.
#include "base/log.hpp"

#include <fcntl.h>
#include <regex>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/log_file.hpp"
#include "base/temp_dir.hpp"

namespace quorvel::log {
namespace {

using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_plain;

// Installs a log destination on a file in a temporary folder, sends records through the logging
// macros and reads the file back to compare its text. The destination is process-wide and the
// first one installed stays until shutdown, so each fixture test must end with it removed. Tests
// that inspect the written records therefore shut logging down first and read afterwards. The
// later tests go one level up, to rotation and to the set-up that combines folder creation,
// rotation, opening and the session line.
class LogTest : public ::testing::Test {
protected:
    // Runs after a failed ASSERT as well, so a test that stops early does not leave its
    // destination in place and make the next install fail.
    void TearDown() override { shutdown(); }

    std::filesystem::path install_file(const Filter& filter) {
        const auto path = dir_ / "test.log";
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        // EXPECT is used because ASSERT returns without a value and so cannot stand in a function
        // that returns a path.
        EXPECT_TRUE(install(filter, fd));
        return path;
    }

    TempDir dir_;
};

TEST_F(LogTest, WritesOneLinePerRecordWithTargetAndFields) {
    const auto path = install_file(Filter::builtin_default());
    QV_INFO("quorvel", "running quorvel build", {"running_version", "5.2.6 (0f3c9a21)"}, {"process_id", 4242});
    QV_WARN("quorvel::startup", "two\nlines", {"ok", true}, {"ratio", 0.25}, {"quote", "a\"b\\c\x01"});
    QV_ERROR("net::http", "kept");
    // The built-in default holds net::http at warn, so this info record is filtered while the
    // error before it is kept.
    QV_INFO("net::http", "dropped");
    QV_DEBUG("quorvel", "dropped");
    shutdown();
    const std::string text = read_file(path);
    // Level names are padded to five characters, hence two spaces before INFO and WARN but one
    // before ERROR.
    const std::regex expected(
        R"re(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO quorvel: running quorvel build running_version="5\.2\.6 \(0f3c9a21\)" process_id=4242
\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  WARN quorvel::startup: two\\nlines ok=true ratio=0\.25 quote="a\\"b\\\\c\\u\{1\}"
\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z ERROR net::http: kept
)re");
    // regex_match must cover the entire text, so an extra line, such as one of the dropped
    // records, fails the test.
    EXPECT_TRUE(std::regex_match(text, expected)) << text;
}

TEST_F(LogTest, FilteredRecordsEvaluateNothing) {
    int evaluated = 0;
    const auto costly = [&] {
        ++evaluated;
        return std::string("value");
    };
    // With no destination installed the macro must skip its field expressions too, not just the
    // write.
    QV_INFO("quorvel", "no destination yet", {"field", costly()});
    EXPECT_EQ(evaluated, 0);
    install_file(Filter::parse("warn,quorvel::chatty=trace").value());
    QV_INFO("quorvel", "below warn", {"field", costly()});
    // The chatty directive does not cover this sibling target, so the bare warn level applies.
    QV_TRACE("quorvel::quiet", "below warn", {"field", costly()});
    EXPECT_EQ(evaluated, 0);
    QV_TRACE("quorvel::chatty", "passes", {"field", costly()});
    // Exactly one: the fields are not evaluated once for the check and again for the write.
    EXPECT_EQ(evaluated, 1);
}

TEST_F(LogTest, OnlyTheFirstDestinationIsKept) {
    const auto first = install_file(Filter());
    const int other = ::open((dir_ / "other.log").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    EXPECT_FALSE(install(Filter(), other));
    QV_INFO("quorvel", "to the first");
    shutdown();
    EXPECT_NE(read_file(first).find("to the first"), std::string::npos);
    EXPECT_EQ(read_file(dir_ / "other.log"), "");
}

TEST_F(LogTest, RotatesOnlyAboveFiveMebibytes) {
    const auto log = dir_ / "quorvel.log";
    const auto old = dir_ / "quorvel.log.old";
    // A file of exactly the limit stays; one byte more, as below, is moved away.
    write_plain(log, std::string(kRotateAboveBytes, 'a'));
    EXPECT_FALSE(rotate_if_large(log));
    EXPECT_FALSE(std::filesystem::exists(old));

    // The size check below shows that rotation replaces an existing old file and does not append
    // to it.
    write_plain(old, "an older rotated log");
    write_plain(log, std::string(kRotateAboveBytes + 1, 'b'));
    EXPECT_TRUE(rotate_if_large(log));
    EXPECT_FALSE(std::filesystem::exists(log));
    EXPECT_EQ(std::filesystem::file_size(old), kRotateAboveBytes + 1);
    EXPECT_FALSE(rotate_if_large(dir_ / "missing.log"));
}

TEST_F(LogTest, InitCreatesPrivateLogStartingWithSessionLine) {
    const auto home = dir_ / "home";
    std::filesystem::create_directories(home / "logs");
    const auto log = log_file_path(home);
    EXPECT_EQ(log, home / "logs" / "quorvel.log");
    // An oversized log forces the set-up to rotate before it opens the file; otherwise the session
    // line would not be at the start.
    write_plain(log, std::string(kRotateAboveBytes + 1, 'b'));

    ManualClock clock(Clock::WallTime(std::chrono::seconds(1'765'000'000)));
    ASSERT_TRUE(init_file_logging(home, Filter::builtin_default(), clock));
    QV_INFO("quorvel", "hello");
    shutdown();
    const std::string text = read_file(log);
    EXPECT_TRUE(text.starts_with("--- quorvel session start (unix=1765000000) ---\n")) << text;
    EXPECT_NE(text.find(" INFO quorvel: hello\n"), std::string::npos);
    EXPECT_EQ(std::filesystem::file_size(home / "logs" / "quorvel.log.old"), kRotateAboveBytes + 1);
    struct stat st {};
    ASSERT_EQ(::stat(log.c_str(), &st), 0);
    // The mask drops the file type bits that stat puts in the same field.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A second process start appends to the same file.
    ASSERT_TRUE(init_file_logging(home, Filter::builtin_default(), clock));
    shutdown();
    // The first session's text must remain as a prefix, since a second session line follows it.
    EXPECT_TRUE(read_file(log).starts_with(text));
}

TEST_F(LogTest, InitCreatesPrivateFolderAndFailsQuietly) {
    const auto home = dir_ / "fresh" / "home";
    // Neither "fresh" nor "home" exists yet, so the missing parent folders have to be created as
    // well.
    ASSERT_TRUE(init_file_logging(home, Filter()));
    shutdown();
    struct stat st {};
    ASSERT_EQ(::stat((home / "logs").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // A home that is a file: no logging, no crash, later records go nowhere.
    write_plain(dir_ / "not-a-folder", "x");
    EXPECT_FALSE(init_file_logging(dir_ / "not-a-folder", Filter()));
    QV_ERROR("quorvel", "nowhere");
    EXPECT_FALSE(enabled(Level::error, "quorvel"));
}

TEST(LogSessionLine, ClampsTimesBefore1970) {
    EXPECT_EQ(session_start_line(Clock::WallTime(std::chrono::seconds(-5))),
              "--- quorvel session start (unix=0) ---\n");
    // Part seconds are cut off, not rounded: 1999 ms gives 1.
    EXPECT_EQ(session_start_line(Clock::WallTime(std::chrono::milliseconds(1'999))),
              "--- quorvel session start (unix=1) ---\n");
}

}  // namespace
}  // namespace quorvel::log
