// Multi-file commits: rollback of the written files, and UncertainCommit when a rollback fails.
#include "capabilities/session/commit.hpp"

#include <signal.h>
#include <sys/resource.h>

#include <gtest/gtest.h>

#include "capabilities/session/store_error.hpp"
#include "capabilities/session/store_fixture.hpp"

namespace quorvel::capabilities::session {
namespace {

using namespace testing;

// The entries are committed in order, so when the folder at s1.ui is refused, s1.snapshot has
// already been written and must be undone, while s1.index has not been started.
TEST(CommitFiles, SecondTargetAFolderRollsBackTheFirstAndNeverWritesTheThird) {
    // Undoing differs by case: a file with previous content gets it back, and a file recorded with
    // nullopt is removed again.
    for (bool first_existed : {true, false}) {
        TempDir dir;
        if (first_existed) write_plain(dir / "s1.snapshot", "old snapshot");
        std::filesystem::create_directory(dir / "s1.ui");
        std::vector<CommitEntry> entries = {
            {dir / "s1.snapshot", "new snapshot",
             first_existed ? std::optional<std::string>("old snapshot") : std::nullopt, CommitKind::Snapshot},
            {dir / "s1.ui", "ui", std::nullopt, CommitKind::Presentation},
            {dir / "s1.index", "index", std::nullopt, CommitKind::Metadata},
        };
        auto committed = commit_files("s1", entries);
        ASSERT_FALSE(committed);
        ASSERT_NE(store_error(committed.error())->as<store_err::UnsafeFile>(), nullptr)
            << committed.error().to_string();
        if (first_existed) {
            EXPECT_EQ(read_file(dir / "s1.snapshot"), "old snapshot");
        } else {
            EXPECT_FALSE(std::filesystem::exists(dir / "s1.snapshot"));
        }
        EXPECT_FALSE(std::filesystem::exists(dir / "s1.index"));
        // Rollback covers just the targets this commit wrote, so the folder that blocked it must
        // survive.
        EXPECT_TRUE(std::filesystem::is_directory(dir / "s1.ui"));
    }
}

TEST(CommitFiles, FailingRollbackIsUncertain) {
    TempDir dir;
    write_plain(dir / "s1.snapshot", "old");
    std::filesystem::create_directory(dir / "s1.ui");
    // Restoring the large previous content fails under the file-size limit.
    struct rlimit saved {};
    ::getrlimit(RLIMIT_FSIZE, &saved);
    // Starting from the saved limits keeps rlim_max as it was. An unprivileged process can't raise
    // a lowered hard limit, so the restore below would otherwise fail.
    struct rlimit small = saved;
    // 1024 bytes lets the 3-byte "new" through but stops the 4096-byte restore.
    small.rlim_cur = 1024;
    // By default SIGXFSZ kills the process on a write past the limit. Ignored, it turns that write
    // into an ordinary error.
    auto* old_handler = ::signal(SIGXFSZ, SIG_IGN);
    ::setrlimit(RLIMIT_FSIZE, &small);
    auto committed = commit_files("s1", {{dir / "s1.snapshot", "new", std::string(4096, 'p'), CommitKind::Snapshot},
                                         {dir / "s1.ui", "ui", std::nullopt, CommitKind::Presentation}});
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::signal(SIGXFSZ, old_handler);
    // The assertions wait until limit and handler are restored, because a failing ASSERT returns
    // at once and would leave both changed for later tests.
    ASSERT_FALSE(committed);
    const auto* uncertain = store_error(committed.error())->as<store_err::UncertainCommit>();
    ASSERT_NE(uncertain, nullptr) << committed.error().to_string();
    ASSERT_EQ(uncertain->rollback_errors.size(), 1u);
    EXPECT_TRUE(uncertain->rollback_errors[0].starts_with((dir / "s1.snapshot").string() + ": "));
    const std::string text = committed.error().message();
    EXPECT_TRUE(text.starts_with(R"(session "s1" commit failed (unsafe session file )")) << text;
    EXPECT_NE(text.find(") and rollback was incomplete: " + (dir / "s1.snapshot").string() + ": "), std::string::npos)
        << text;
    // The failed restore must not leave a truncated run of 'p' behind: the new content stays
    // whole.
    EXPECT_EQ(read_file(dir / "s1.snapshot"), "new");
}

}  // namespace
}  // namespace quorvel::capabilities::session
