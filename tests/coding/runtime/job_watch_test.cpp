// The set of awaited background jobs: ends arrive once per job, a replaced set stops its watchers
// and its late ends are stale.
#include "coding/runtime/job_watch.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "base/async/runtime.hpp"
#include "base/async/timeout.hpp"
#include "base/async/timer.hpp"

namespace quorvel::coding::runtime {
namespace {

using capabilities::shell::background::JobFinish;

// Stands for a job that is already over when the watch on it begins.
async::Task<JobFinish> finish_now(JobFinish finish) { co_return finish; }

// Never finishes; cancels `stopped` once its wait is given up.
async::Task<JobFinish> finish_never(async::CancelToken stopped) {
    // The destructor runs when the coroutine is torn down, whether by an exception or by being
    // destroyed. Copies of the token share their state, so the test sees the cancellation through
    // its own copy.
    struct Stopped {
        async::CancelToken token;
        ~Stopped() { token.cancel(); }
    } on_exit{stopped};
    (void)co_await async::until_cancelled(async::CancelToken());
    throw async::Cancelled();
}

// Makes the call to watch from inside a task on the runtime, not from the test's thread. The
// reference stays valid because the test blocks until the task is done.
async::Task<void> watch_on_runtime(JobWatch& watch, std::string job_id, async::Task<JobFinish> finish) {
    watch.watch(std::move(job_id), std::move(finish));
    co_return;
}

// The members' order matters: watch_ is destroyed first, while the runtime its watchers run on
// still exists.
class JobWatchTest : public ::testing::Test {
protected:
    WatchedJobEnd next_end() {
        // The limit turns an end that never arrives into a failed test instead of one that hangs.
        auto got = runtime_.block_on(watch_.ends().recv_for(std::chrono::seconds(30)));
        if (!got || !*got) throw std::runtime_error("no job end arrived");
        return std::move(**got);
    }

    async::Runtime runtime_{async::RuntimeOptions{.worker_threads = 2}};
    JobWatch watch_;
};

TEST_F(JobWatchTest, EachAwaitedJobEndsOnceWithItsCodeAndKill) {
    struct Case {
        JobFinish finish;
        std::optional<std::int32_t> code;
        bool killed;
    };
    // In the third row the job neither exited nor was killed, so its stored 0 must not be reported
    // as an exit code: the code stays empty.
    const Case cases[] = {
        {JobFinish{"bg-1", true, 2, false}, 2, false},
        {JobFinish{"bg-2", false, 1, true}, 1, true},
        {JobFinish{"bg-3", false, 0, false}, std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.finish.job_id);
        runtime_.block_on(watch_on_runtime(watch_, c.finish.job_id, finish_now(c.finish)));
        // The job counts as awaited until its end is settled, even if its watcher has already
        // delivered that end.
        EXPECT_TRUE(watch_.awaits(c.finish.job_id));
        const WatchedJobEnd end = next_end();
        EXPECT_EQ(end.job_id, c.finish.job_id);
        EXPECT_EQ(end.exit_code, c.code);
        EXPECT_EQ(end.killed, c.killed);
        EXPECT_TRUE(watch_.settle(end));
        EXPECT_FALSE(watch_.settle(end)) << "an end is taken once";
        EXPECT_TRUE(watch_.empty());
    }
}

TEST_F(JobWatchTest, AReplacedSetStopsItsWatchersAndItsEndsAreStale) {
    const async::CancelToken stopped;
    runtime_.block_on(watch_on_runtime(watch_, "bg-long", finish_never(stopped)));
    runtime_.block_on(watch_on_runtime(watch_, "bg-done", finish_now(JobFinish{"bg-done", true, 0, false})));
    // Only bg-done can end, so this is its end. It is taken from the channel but not settled,
    // which leaves it to be tried against the new set.
    const WatchedJobEnd old_end = next_end();
    EXPECT_FALSE(watch_.empty());

    watch_.reset(7);
    EXPECT_EQ(watch_.generation(), 7u);
    EXPECT_TRUE(watch_.empty());
    EXPECT_FALSE(watch_.awaits("bg-long"));
    // The old watcher is torn down on the runtime's threads, maybe after reset has returned, so
    // the test waits for it.
    EXPECT_TRUE(runtime_.block_on(async::with_timeout(std::chrono::seconds(30), async::until_cancelled(stopped))));
    EXPECT_FALSE(watch_.settle(old_end)) << "the end of a job the old set awaited";

    // The same job awaited again by the fresh set is reported once more.
    runtime_.block_on(watch_on_runtime(watch_, "bg-done", finish_now(JobFinish{"bg-done", true, 0, false})));
    // The job id is the same as in old_end. Only the generation tells the two ends apart, and this
    // one is accepted.
    EXPECT_TRUE(watch_.settle(next_end()));
}

}  // namespace
}  // namespace quorvel::coding::runtime
