// Tests for lock files, across processes and with a manual clock.
#include "base/lock_file.hpp"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/temp_dir.hpp"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using testing_support::TempDir;

// Runs `body` in a forked child and returns its exit status.
template <typename F>
int in_child(F body) {
    const pid_t child = (std::fflush(nullptr), ::fork());
    if (child == 0) ::_exit(body());
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(LockFile, ExcludesOtherProcessesUntilReleased) {
    TempDir dir;
    const auto path = dir / "state.lock";
    {
        auto held = LockFile::acquire(path);
        ASSERT_TRUE(held) << held.error().to_string();
        EXPECT_EQ(in_child([&] {
                      auto other = LockFile::try_acquire(path);
                      return other && !other->has_value() ? 0 : 1;
                  }),
                  0);
        // A second descriptor in this process is refused too.
        auto again = LockFile::try_acquire(path);
        ASSERT_TRUE(again);
        EXPECT_FALSE(again->has_value());
    }
    EXPECT_EQ(in_child([&] {
                  auto other = LockFile::try_acquire(path);
                  return other && other->has_value() ? 0 : 1;
              }),
              0);
}

TEST(LockFile, BlockingAcquireWaitsForTheHolderToExit) {
    TempDir dir;
    const auto path = dir / "state.lock";
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = (std::fflush(nullptr), ::fork());
    ASSERT_GE(child, 0);
    if (child == 0) {
        auto held = LockFile::acquire(path);
        (void)!::write(ready[1], "r", 1);
        ::usleep(100'000);
        testing_support::write_plain(dir / "released", "x");
        ::_exit(held ? 0 : 1);
    }
    char byte;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    auto mine = LockFile::acquire(path);
    ASSERT_TRUE(mine);
    // The lease only ended when the child's descriptor closed, at its exit.
    EXPECT_TRUE(std::filesystem::exists(dir / "released"));
    int status = 0;
    EXPECT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ::close(ready[0]);
    ::close(ready[1]);
}

TEST(LockFile, ChildProgramsDoNotInheritTheLease) {
    TempDir dir;
    const auto path = dir / "state.lock";
    pid_t child = -1;
    {
        auto held = LockFile::acquire(path);
        ASSERT_TRUE(held);
        // The pipe's write end closes when the child has exec'd.
        int execed[2];
        ASSERT_EQ(::pipe2(execed, O_CLOEXEC), 0);
        child = (std::fflush(nullptr), ::fork());
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(execed[1]);
        char byte;
        EXPECT_EQ(::read(execed[0], &byte, 1), 0);
        ::close(execed[0]);
    }
    // The running child program holds no copy of the descriptor, so the lock is free.
    auto next = LockFile::try_acquire(path);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ASSERT_TRUE(next);
    EXPECT_TRUE(next->has_value());
}

TEST(LockFile, TimeoutFollowsTheInjectedClock) {
    TempDir dir;
    const auto path = dir / "state.lock";
    auto held = LockFile::acquire(path);
    ASSERT_TRUE(held);

    ManualClock clock;
    const auto start = clock.mono_now();
    std::atomic<bool> done = false;
    std::optional<Result<LockFile>> outcome;
    std::thread waiter([&] {
        outcome.emplace(LockFile::acquire_for(path, 1s, clock));
        done = true;
    });
    while (!done) {
        if (clock.sleepers() > 0) clock.advance(10ms);
        std::this_thread::yield();
    }
    waiter.join();
    ASSERT_FALSE(*outcome);
    EXPECT_EQ(outcome->error().kind(), ErrorKind::timed_out);
    EXPECT_GE(clock.mono_now() - start, 1s);

    // Released while a waiter polls: the waiter gets it before its deadline.
    done = false;
    outcome.reset();
    std::thread second([&] {
        outcome.emplace(LockFile::acquire_for(path, 1s, clock));
        done = true;
    });
    clock.wait_for_sleepers(1);
    { LockFile released = std::move(*held); }
    clock.advance(10ms);
    second.join();
    ASSERT_TRUE(*outcome);
    EXPECT_TRUE(done);
}

}  // namespace
}  // namespace quorvel
