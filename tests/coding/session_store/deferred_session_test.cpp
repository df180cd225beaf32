// A new runtime session whose files were deferred: written by the session-store row just before
// its first commit, once, and a failure there stops the log like any failed write.
#include "capabilities/session/paths.hpp"
#include "store_tree.hpp"

namespace quorvel::coding::session_store {
namespace {

using namespace store_testing;
using harness::testing::text_reply;

// Contains no slash, so the tests can add ".events" to its storage id and get a plain file name
// inside the store directory.
const std::string kDeferred = "rt-deferred";

// Holds a lease on a session that has no files yet. What the store row needs to create them
// travels in `pending`, so each test decides when, or whether, the first write succeeds.
class DeferredSessionTest : public ::testing::Test {
protected:
    ::quorvel::testing::ScratchDir home;
    std::filesystem::path dir = home.path() / "sessions";
    std::shared_ptr<NoticeSlot> notices = std::make_shared<NoticeSlot>();
    parts::EventSession lease;
    parts::PendingSession pending;

    void SetUp() override {
        // Set-up stops at the directory and the lease. Neither an index entry nor an event log is
        // made here, which is the state files_exist() tests for.
        std::filesystem::create_directories(dir);
        auto taken = cs::acquire_lease(dir, cs::storage_id(kDeferred));
        ASSERT_TRUE(taken) << taken.error().to_string();
        lease = *taken;
        // The index entry is keyed by the storage id, while the header keeps the session id
        // itself. The first test reads both back.
        pending.meta = native_meta(cs::storage_id(kDeferred), "deferred session");
        pending.header.id = kDeferred;
        pending.header.created_at = 1000;
        pending.header.cwd = "/work/project";
        pending.header.context = "SESSION CONTEXT";
    }

    void mount_rows(StoreTree& tree) {
        ASSERT_TRUE(tree.mount(session_store_row({dir, kDeferred, lease, notices, pending})));
        auto store = std::make_shared<parts::SessionStore>();
        store->dir = dir;
        // The last value is resume: it is false because there is no stored log to replay.
        ASSERT_TRUE(tree.mount(session_native_row(SessionNativeData{"Quorvel", kDeferred, store, std::nullopt, false})));
    }

    // Either file counts as existing, so a write that left just one of the two would also be
    // noticed.
    bool files_exist() const {
        return cs::has_index(dir, cs::storage_id(kDeferred)) ||
               std::filesystem::exists(dir / (cs::storage_id(kDeferred) + ".events"));
    }
};

TEST_F(DeferredSessionTest, FilesAreWrittenOnceAtTheFirstCommit) {
    StoreTree tree;
    tree.start({text_reply("first"), text_reply("second")});
    mount_rows(tree);
    auto main = tree.make_main();
    ASSERT_TRUE(main) << main.error().to_string();
    // Mounting the rows and making the agent must leave the disk alone; the files may appear only
    // during the first send.
    EXPECT_FALSE(files_exist());

    EXPECT_EQ(tree.send(*main, "one").stop, kernel::StopReason::Stopped);
    // The result wraps an optional: the outer layer fails on an error, the inner one is empty when
    // there is no such session. Both are tested before the double dereference.
    auto after_one = tree.store()->load(kDeferred);
    ASSERT_TRUE(after_one && *after_one) << (after_one ? "none" : after_one.error().to_string());
    ASSERT_TRUE((*after_one)->header);
    EXPECT_EQ((*after_one)->header->id, kDeferred);
    EXPECT_EQ((*after_one)->header->context, "SESSION CONTEXT");
    EXPECT_EQ((*after_one)->events, written_records(*main));
    EXPECT_EQ((*after_one)->turns, 1u);

    // A second write of the files would be refused (they exist) and cancel this turn.
    EXPECT_EQ(tree.send(*main, "two").stop, kernel::StopReason::Stopped);
    // An empty slot shows that neither turn reported a failed write.
    EXPECT_EQ(notices->current(), std::nullopt);
    auto after_two = tree.store()->load(kDeferred);
    ASSERT_TRUE(after_two && *after_two);
    EXPECT_EQ((*after_two)->events, written_records(*main));
    EXPECT_EQ((*after_two)->turns, 2u);
    auto meta = cs::read_meta(dir, cs::storage_id(kDeferred));
    ASSERT_TRUE(meta) << meta.error().to_string();
    EXPECT_EQ(meta->name, "deferred session");
}

TEST_F(DeferredSessionTest, AFailedFirstWriteCancelsTheTurnAndStopsTheLog) {
    // A directory sitting where the event log belongs makes the first write fail although the
    // lease is held.
    std::filesystem::create_directory(dir / (cs::storage_id(kDeferred) + ".events"));
    StoreTree tree;
    tree.start({text_reply("first"), text_reply("second")});
    mount_rows(tree);
    auto main = tree.make_main();
    ASSERT_TRUE(main) << main.error().to_string();

    harness::TurnOutcome cut = tree.send(*main, "one");
    EXPECT_EQ(cut.stop, kernel::StopReason::Cancelled) << cut.message.value_or("");
    auto notice = notices->take();
    ASSERT_TRUE(notice);
    const std::string head = "session-store: session " + kDeferred + ": writing its log failed: ";
    // Searching backwards from position 0 can match only at the start, so this is a prefix test;
    // the cause that follows is left open.
    EXPECT_EQ(notice->rfind(head, 0), 0u) << *notice;

    // The earlier take() emptied the slot, so a notice found after this turn would be a second
    // report of the same failure.
    tree.send(*main, "two");
    EXPECT_EQ(notices->current(), std::nullopt);
    // The failed creation must leave no index entry for a session without a log.
    EXPECT_FALSE(cs::has_index(dir, cs::storage_id(kDeferred)));
}

}  // namespace
}  // namespace quorvel::coding::session_store
