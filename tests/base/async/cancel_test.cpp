// CancelToken: the tree, callbacks and their registrations, under concurrent use.
#include "base/async/cancel.hpp"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace quorvel::async {
namespace {

// Checks that cancelling a token reaches its descendants and their callbacks while parents and
// siblings stay as they were. The early tests build small trees with child() and read
// is_cancelled(); the next follow on_cancel registrations through removal, late registration and
// moves; the last runs registration and removal on several threads against a cancel. Each test
// makes its own tokens, so their order does not matter.
TEST(CancelToken, CancelReachesChildrenButNotParents) {
    CancelToken root;
    CancelToken child = root.child();
    CancelToken grandchild = child.child();
    CancelToken sibling = root.child();

    child.cancel();
    EXPECT_FALSE(root.is_cancelled());
    EXPECT_FALSE(sibling.is_cancelled());
    EXPECT_TRUE(child.is_cancelled());
    EXPECT_TRUE(grandchild.is_cancelled());

    root.cancel();
    EXPECT_TRUE(sibling.is_cancelled());
    EXPECT_EQ(root.check().error().kind(), ErrorKind::cancelled);
}

TEST(CancelToken, GrandchildOfATemporaryChildHearsTheRoot) {
    CancelToken root;
    // The middle token is a temporary that is gone after this statement, so the link from root to
    // grandchild must not depend on its handle.
    CancelToken grandchild = root.child().child();
    root.cancel();
    EXPECT_TRUE(grandchild.is_cancelled());
}

TEST(CancelToken, ChildOfCancelledTokenStartsCancelled) {
    CancelToken root;
    root.cancel();
    // The child is made after the cancel, so it has to take over the state at creation; no later
    // signal would reach it.
    EXPECT_TRUE(root.child().is_cancelled());
}

TEST(CancelToken, ChildOutlivesDroppedParentHandles) {
    CancelToken child;
    {
        CancelToken root;
        child = root.child();
    }
    // Dropping the last root handle must not count as a cancel, and the child must still work
    // alone.
    EXPECT_FALSE(child.is_cancelled());
    child.cancel();
    EXPECT_TRUE(child.is_cancelled());
}

TEST(CancelToken, CallbacksRunOnceAndRemovedOnesNever) {
    CancelToken root;
    CancelToken child = root.child();
    int kept = 0, removed = 0, on_child = 0;
    auto keep = root.on_cancel([&] { ++kept; });
    auto remove = root.on_cancel([&] { ++removed; });
    auto via_parent = child.on_cancel([&] { ++on_child; });
    remove.reset();

    root.cancel();
    // The repeated cancel is what shows that a callback runs once: kept must stay at 1.
    root.cancel();
    EXPECT_EQ(kept, 1);
    EXPECT_EQ(removed, 0);
    EXPECT_EQ(on_child, 1);

    int late = 0;
    auto registered_late = root.on_cancel([&] { ++late; });
    EXPECT_EQ(late, 1) << "a callback registered after cancellation runs at once";
}

TEST(CancelToken, RegistrationMovesKeepTheCallback) {
    CancelToken token;
    int calls = 0;
    CancelToken::Registration outer;
    {
        auto inner = token.on_cancel([&] { ++calls; });
        // inner is destroyed at the end of this block; if the moved-from registration still
        // removed the callback, calls would stay 0.
        outer = std::move(inner);
    }
    token.cancel();
    EXPECT_EQ(calls, 1);
}

// Registering, removing and cancelling from many threads at once: every callback that is still
// registered when cancel runs is called exactly once, and none runs after its removal returned.
TEST(CancelToken, ConcurrentRegisterRemoveCancel) {
    for (int round = 0; round < 50; ++round) {
        CancelToken root;
        std::vector<CancelToken> children;
        for (int i = 0; i < 8; ++i) children.push_back(root.child());
        std::atomic<int> calls_after_removal = 0;
        std::atomic<int> kept_calls = 0;
        std::atomic<bool> cancel_returned = false;
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&, t] {
                for (int i = 0; i < 50; ++i) {
                    std::atomic<bool> removed = false;
                    // The index walks over the eight children, so threads meet on the same tokens:
                    // thread 3 at step 6 uses child (3 + 6) % 8 = 1.
                    auto reg = children[(t + i) % children.size()].on_cancel([&] {
                        if (removed.load()) ++calls_after_removal;
                    });
                    reg.reset();
                    // Set only after reset() has returned, so a callback that reads true ran too
                    // late. A callback running during reset() reads false and is allowed.
                    removed = true;
                }
                // May land before or after the cancel; either way it must run once, which gives 4
                // calls for four threads. The wait that follows keeps the registration alive until
                // cancel() has returned.
                auto kept = children[t].on_cancel([&] { ++kept_calls; });
                while (!cancel_returned.load()) std::this_thread::yield();
            });
        }
        root.cancel();
        cancel_returned = true;
        // Joined before the counters are read, because a thread may register its kept callback
        // after cancel() has returned.
        for (auto& thread : threads) thread.join();
        EXPECT_EQ(calls_after_removal.load(), 0);
        EXPECT_EQ(kept_calls.load(), 4);
    }
}

}  // namespace
}  // namespace quorvel::async
