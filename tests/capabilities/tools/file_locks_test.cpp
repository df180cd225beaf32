// Per-file edit locks: one lock per canonical file while someone holds it, and a waiter that
// either gets the lock once it is released or gives up when cancelled.
#include "capabilities/tools/file_locks.hpp"

#include <gtest/gtest.h>

#include "base/async/oneshot.hpp"
#include "capabilities/support/temp_tree.hpp"

namespace quorvel::capabilities::tools {
namespace {

namespace fs = std::filesystem;

TEST(FileLocks, OneLockPerCanonicalFileWhileHeld) {
    testing::TempTree tree;
    tree.file("src/a.txt", "a");
    tree.link("alias.txt", tree / "src/a.txt");
    struct Case {
        fs::path first;
        fs::path second;
        bool shared;
    };
    const Case cases[] = {
        {tree / "src/a.txt", tree / "src/../src/./a.txt", true},
        {tree / "src/a.txt", tree / "alias.txt", true},
        {tree / "src/a.txt", tree / "src/b.txt", false},
        // A file that does not exist yet is keyed by its text.
        {tree / "src/new.txt", tree / "src/../src/new.txt", false},
        {tree / "src/new.txt", tree / "src/new.txt", true},
    };
    for (const Case& c : cases) {
        const auto held = file_edit_lock(c.first);
        EXPECT_EQ(file_edit_lock(c.second) == held, c.shared) << c.first << " and " << c.second;
    }
    std::weak_ptr<AsyncMutex> gone = file_edit_lock(tree / "src/a.txt");
    EXPECT_TRUE(gone.expired());  // nobody held it, so the table kept nothing alive
}

TEST(FileLocks, WaiterGetsTheLockAfterReleaseOrGivesUpWhenCancelled) {
    testing::TempTree tree;
    const fs::path file = tree.file("f.txt");
    async::Runtime runtime;
    auto first = runtime.block_on(lock_file(file, async::CancelToken()));
    ASSERT_TRUE(first);

    async::CancelToken cancel;
    auto cancelled_wait = [](fs::path path, async::CancelToken token) -> async::Task<bool> {
        auto got = co_await lock_file(std::move(path), std::move(token));
        co_return !got && got.error().kind() == ErrorKind::cancelled;
    };
    cancel.cancel();
    EXPECT_TRUE(runtime.block_on(cancelled_wait(file, cancel)));

    // A waiter spawned while the lock is held gets it once the holder lets go.
    auto handover = [](fs::path path, AsyncMutexGuard held) -> async::Task<bool> {
        auto [sender, receiver] = async::make_oneshot<bool>();
        async::spawn([](fs::path p, async::OneshotSender<bool> done) -> async::Task<void> {
            auto got = co_await lock_file(std::move(p), async::CancelToken());
            done.send(static_cast<bool>(got));
        }(path, std::move(sender)));
        held = AsyncMutexGuard();
        auto got = co_await receiver.recv();
        co_return got && *got;
    };
    EXPECT_TRUE(runtime.block_on(handover(file, std::move(*first))));
    // Every holder is gone again: a fresh lock is free at once.
    EXPECT_TRUE(runtime.block_on(lock_file(file, async::CancelToken())));
}

}  // namespace
}  // namespace quorvel::capabilities::tools
