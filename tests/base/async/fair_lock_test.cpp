// The fair read-write lock and the counting semaphore: admission order, limits and cancellation.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>
#include <mutex>
#include <string>
#include <vector>

#include "base/async/oneshot.hpp"
#include "base/async/runtime.hpp"
#include "base/async/rw_lock.hpp"
#include "base/async/semaphore.hpp"
#include "base/async/timer.hpp"

namespace quorvel::async {
namespace {

using namespace std::chrono_literals;

// Checks admission order by having tasks hold a lock or permit until the test cancels their
// release token, so each cancel moves the scene on by one step. Tasks note their progress in a
// Journal; its mutex is needed because they run on worker threads while the test thread reads, and
// get returns a copy made under it. Between steps settle polls the lock's or semaphore's counters,
// as tasks spawned without that wait could arrive in another order. A guard or permit is a local
// of its coroutine and goes back when the task ends.
struct Journal {
    std::mutex mutex;
    std::vector<std::string> lines;
    void add(std::string line) {
        std::lock_guard lock(mutex);
        lines.push_back(std::move(line));
    }
    std::vector<std::string> get() {
        std::lock_guard lock(mutex);
        return lines;
    }
};

// Takes the lock, notes when it got it, holds it until `release` fires, notes the end.
Task<void> holder(RwLock& lock, bool exclusive, std::string name, std::shared_ptr<Journal> journal,
                  CancelToken release) {
    auto taking = exclusive ? lock.lock() : lock.lock_shared();
    Result<RwLock::Guard> guard = co_await std::move(taking);
    EXPECT_TRUE(guard);
    // Written after the lock was granted, so readers() or locked_exclusive() can change a moment
    // before the journal does. Tests that need the line wait for the journal's size as well.
    journal->add(name + "+");
    (void)co_await until_cancelled(release);
    // Written while guard is still held, as the lock goes back only when the coroutine's locals
    // are destroyed. This line therefore precedes the "+" of any holder that had to wait for this
    // one.
    journal->add(name + "-");
}

// Spins until `cond` holds; the tasks run on the runtime's threads.
template <typename F>
void settle(F cond) {
    // Polls up to 2000 times with a pause of 1 ms, so it gives up after roughly two seconds. The
    // assertion below returns from settle alone, and the calling test runs on.
    for (int i = 0; i < 2000 && !cond(); ++i) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(cond());
}

TEST(RwLock, ReadersOverlapAndAWaitingWriterHoldsLaterReadersBack) {
    Runtime rt;
    RwLock lock;
    auto journal = std::make_shared<Journal>();
    // A and A2 share token a, so one cancel ends both readers.
    CancelToken a, b, c, d;
    rt.spawn(holder(lock, false, "A", journal, a));
    settle([&] { return lock.readers() == 1; });
    rt.spawn(holder(lock, false, "A2", journal, a));
    settle([&] { return lock.readers() == 2; });
    rt.spawn(holder(lock, true, "B", journal, b));
    settle([&] { return lock.waiting() == 1; });
    rt.spawn(holder(lock, false, "C", journal, c));
    // C is a reader and only readers hold the lock, yet it has to queue because writer B came
    // first.
    settle([&] { return lock.waiting() == 2; });
    rt.spawn(holder(lock, true, "D", journal, d));
    settle([&] { return lock.waiting() == 3; });
    EXPECT_EQ(journal->get(), (std::vector<std::string>{"A+", "A2+"}));

    a.cancel();
    settle([&] { return lock.locked_exclusive(); });
    b.cancel();
    // Only C is let in: D is a writer and stays queued behind it.
    settle([&] { return lock.readers() == 1; });
    c.cancel();
    // Nine lines are two each for A, A2, B and C, plus "D+". The tenth, awaited below, is "D-".
    settle([&] { return lock.locked_exclusive() && journal->get().size() == 9; });
    d.cancel();
    settle([&] { return !lock.locked_exclusive() && lock.waiting() == 0 && journal->get().size() == 10; });
    auto lines = journal->get();
    // Whoever was admitted later started only after every earlier holder it excludes had ended.
    auto at = [&](const std::string& s) { return std::find(lines.begin(), lines.end(), s) - lines.begin(); };
    // Compares positions in the journal. The order of "A-" and "A2-" is left open, because both
    // readers end on the same cancel.
    EXPECT_LT(at("A-"), at("B+"));
    EXPECT_LT(at("A2-"), at("B+"));
    EXPECT_LT(at("B-"), at("C+"));
    EXPECT_LT(at("C-"), at("D+"));
}

TEST(RwLock, ACancelledWaiterLeavesTheQueueAndLetsOthersIn) {
    Runtime rt;
    RwLock lock;
    auto journal = std::make_shared<Journal>();
    CancelToken writer_release, reader_release;
    rt.spawn(holder(lock, true, "W", journal, writer_release));
    settle([&] { return lock.locked_exclusive(); });
    CancelToken gave_up;
    auto [tx, rx] = make_oneshot<bool>();
    rt.spawn([](RwLock& lock, CancelToken token, OneshotSender<bool> tx) -> Task<void> {
        // The token is passed by pointer. It is a parameter in this coroutine's frame, so it
        // outlives the wait.
        auto guard = co_await lock.lock(&token);
        tx.send(!guard && guard.error().kind() == ErrorKind::cancelled);
    }(lock, gave_up, std::move(tx)));
    settle([&] { return lock.waiting() == 1; });
    rt.spawn(holder(lock, false, "R", journal, reader_release));
    settle([&] { return lock.waiting() == 2; });
    gave_up.cancel();
    // The reply shows that the waiting writer has gone while W still holds the lock. R is then
    // next in line, and must get in as soon as W lets go.
    auto cancelled = rt.block_on(rx.recv());
    ASSERT_TRUE(cancelled);
    EXPECT_TRUE(*cancelled);
    writer_release.cancel();
    settle([&] { return lock.readers() == 1 && lock.waiting() == 0; });
    reader_release.cancel();
    settle([&] { return lock.readers() == 0; });
}

TEST(Semaphore, BoundsHoldersAndServesInArrivalOrder) {
    Runtime rt;
    Semaphore sem(2);
    auto journal = std::make_shared<Journal>();
    std::vector<CancelToken> release(4);
    auto taker = [](Semaphore& sem, std::string name, std::shared_ptr<Journal> journal,
                    CancelToken release) -> Task<void> {
        auto permit = co_await sem.acquire();
        EXPECT_TRUE(permit);
        journal->add(name);
        (void)co_await until_cancelled(release);
    };
    for (int i = 0; i < 4; ++i) {
        rt.spawn(taker(sem, std::to_string(i), journal, release[i]));
        // Waiters plus permits taken gives the number of arrivals: after the fourth spawn that is
        // 2 + (2 - 0) = 4. Settling before the next spawn fixes the arrival order.
        settle([&] { return sem.waiting() + (2 - sem.available()) == static_cast<std::size_t>(i + 1); });
    }
    EXPECT_EQ(journal->get(), (std::vector<std::string>{"0", "1"}));
    // Holder 1 leaves before holder 0 to show that the freed permit goes to the first waiter, task
    // 2, whichever holder gave it up.
    release[1].cancel();
    settle([&] { return journal->get().size() == 3; });
    EXPECT_EQ(journal->get().back(), "2");
    release[0].cancel();
    settle([&] { return journal->get().size() == 4; });
    release[2].cancel();
    release[3].cancel();
    settle([&] { return sem.available() == 2; });
    // A request for more permits than are free waits, and holds back smaller later ones.
    auto many = rt.block_on(sem.acquire(2));
    ASSERT_TRUE(many);
    EXPECT_EQ(sem.available(), 0u);
    many->release();
    EXPECT_EQ(sem.available(), 2u);
}

// A waiter cancelled just as the holder lets go may find the permit granted to it already: it
// hands it on, so the permit comes back and the next waiter gets it.
TEST(Semaphore, AWaiterCancelledAsItsGrantArrivesHandsThePermitOn) {
    Runtime rt;
    Semaphore sem(1);
    for (int round = 0; round < 200; ++round) {
        // Fresh tokens for each round, since a cancelled token stays cancelled.
        CancelToken release, gave_up;
        rt.spawn([](Semaphore& sem, CancelToken release) -> Task<void> {
            auto permit = co_await sem.acquire();
            EXPECT_TRUE(permit);
            (void)co_await until_cancelled(release);
        }(sem, release));
        settle([&] { return sem.available() == 0; });
        auto done = std::make_shared<std::atomic<bool>>(false);
        rt.spawn([](Semaphore& sem, CancelToken token, std::shared_ptr<std::atomic<bool>> done) -> Task<void> {
            // Either outcome is fine here, so it is not checked. A permit that was granted goes
            // back when this task ends.
            auto permit = co_await sem.acquire(1, &token);
            done->store(true);
        }(sem, gave_up, done));
        settle([&] { return sem.waiting() == 1; });
        // The two cancels follow each other directly, so over 200 rounds the grant and the
        // cancellation can meet in either order.
        gave_up.cancel();
        release.cancel();
        // If the waiter kept or lost a permit granted to it, available() would stay at 0 and this
        // would time out.
        settle([&] { return done->load() && sem.available() == 1 && sem.waiting() == 0; });
        // A failure in settle does not leave the test by itself. This stops at the first bad round
        // instead of waiting two seconds in each later one.
        if (HasFatalFailure()) return;
    }
}

TEST(Semaphore, ARequestLargerThanTheSemaphoreFailsInsteadOfBlockingEveryone) {
    Runtime rt;
    Semaphore sem(2);
    // Three permits can never be free at once in a semaphore of two. If the request were queued,
    // it would hold back everything behind it for good.
    auto too_many = rt.block_on(sem.acquire(3));
    ASSERT_FALSE(too_many);
    EXPECT_EQ(too_many.error().kind(), ErrorKind::invalid_input);
    auto one = rt.block_on(sem.acquire(1));
    EXPECT_TRUE(one);
    EXPECT_EQ(sem.waiting(), 0u);
}

}  // namespace
}  // namespace quorvel::async
