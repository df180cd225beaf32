// Replacing a running session's stored snapshot: under its lease with the metadata, or alone.
#include "capabilities/session/runtime_snapshot.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "capabilities/session/event_log.hpp"
#include "capabilities/session/paths.hpp"
#include "capabilities/session/snapshot.hpp"
#include "kernel/session/header.hpp"
#include "store_fixture.hpp"

namespace quorvel::capabilities::session {
namespace {

using testing::native_meta;
using testing::TempDir;

// Writes a small conversation through the leased commit and the unleased save, reads it back and
// checks that the file is private to its owner. The leased way needs a lease from the same store
// and a session that already has metadata, so the tests create or withhold these. Snapshots differ
// only in the summary text, which shows which write was read back.
kernel::SessionSnapshot compacted_snapshot(std::string summary) {
    kernel::SessionSnapshot snapshot;
    kernel::Message system;
    system.role = kernel::Role::System;
    system.text = "You are the test agent.";
    kernel::Message summary_message;
    summary_message.synthetic = true;
    summary_message.text = std::move(summary);
    snapshot.messages = {system, summary_message};
    return snapshot;
}

// Keeps the permission bits and drops the file type. A file that cannot be examined gives 0, which
// fails the comparison with 0600.
unsigned mode_of(const std::filesystem::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

TEST(RuntimeSnapshot, ALeasedCommitIsReadBackAndReplacesTheEarlierOne) {
    TempDir dir;
    auto lease = acquire_lease(dir.path(), "r1").value();
    kernel::session::SessionHeader header;
    header.id = "r1";
    header.created_at = 1;
    // Creates the metadata the commit depends on; the r3 case below skips this step and is
    // refused.
    ASSERT_TRUE(create_event_session(dir.path(), *lease, header, native_meta("r1")));

    // The second round writes over an existing snapshot, so reading back its summary proves that
    // the file was replaced.
    for (const char* summary : {"first summary", "second summary"}) {
        auto committed = commit_runtime_snapshot(dir.path(), *lease, compacted_snapshot(summary));
        ASSERT_TRUE(committed) << committed.error().to_string();
        auto read = read_snapshot_file(dir.path(), "r1");
        ASSERT_TRUE(read) << read.error().to_string();
        EXPECT_EQ(read->snapshot, compacted_snapshot(summary));
    }
    EXPECT_EQ(mode_of(snapshot_path(dir.path(), "r1").value()), 0600u);
}

TEST(RuntimeSnapshot, ALeaseOfAnotherStoreOrAMissingSessionIsRefusedWithItsContext) {
    TempDir dir;
    TempDir other;
    // The lease is genuine but belongs to another directory, so the commit must fail without
    // leaving a snapshot in this one.
    auto foreign = acquire_lease(other.path(), "r2").value();
    auto refused = commit_runtime_snapshot(dir.path(), *foreign, compacted_snapshot("s"));
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().to_string().starts_with("commit native runtime mutation: "))
        << refused.error().to_string();
    EXPECT_FALSE(std::filesystem::exists(dir / "r2.snapshot"));

    // Here the lease fits the store, and the missing session alone causes the refusal.
    auto lease = acquire_lease(dir.path(), "r3").value();
    auto missing = commit_runtime_snapshot(dir.path(), *lease, compacted_snapshot("s"));
    ASSERT_FALSE(missing) << "a session without metadata has nothing to commit with";
}

TEST(RuntimeSnapshot, TheUnleasedSaveWritesOnlyThePrivateSnapshot) {
    TempDir dir;
    // Neither a lease nor a session exists for u1, yet the save succeeds and gives the same 0600
    // mode as the leased commit.
    auto saved = save_snapshot_unleased(dir.path(), "u1", compacted_snapshot("summary"));
    ASSERT_TRUE(saved) << saved.error().to_string();
    auto read = read_snapshot_file(dir.path(), "u1");
    ASSERT_TRUE(read) << read.error().to_string();
    EXPECT_EQ(read->snapshot, compacted_snapshot("summary"));
    EXPECT_EQ(mode_of(snapshot_path(dir.path(), "u1").value()), 0600u);
}

}  // namespace
}  // namespace quorvel::capabilities::session
