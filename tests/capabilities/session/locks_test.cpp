// Atomic writes, the metadata lock and leases against real peers: flock(1), forked writers and
// a writer killed in the middle of a write.
#include "capabilities/session/locks.hpp"

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "capabilities/session/atomic_write.hpp"
#include "capabilities/session/store_error.hpp"
#include "capabilities/session/store_fixture.hpp"

namespace quorvel::capabilities::session {
namespace {

using namespace std::chrono_literals;
using namespace testing;

// store_error gives null for an error that is not a store error, so it is tested before as() is
// called on it.
bool in_use(const Error& e) {
    const auto* s = store_error(e);
    return s && s->as<store_err::SessionInUse>();
}

// The name is a dot, the target's file name, the process id, a counter and ".tmp". The id keeps
// processes apart and the counter keeps apart the writes of one process.
TEST(AtomicWrite, TemporaryNameTemplate) {
    EXPECT_EQ(atomic_temp_name("/p/s1.index", 1234, 0), ".s1.index.1234.0.tmp");
    EXPECT_EQ(atomic_temp_name("/p/s1.index", 1234, 1), ".s1.index.1234.1.tmp");
    // The byte 0xff is never valid in UTF-8. The whole file name, extension included, gives way to
    // "session".
    EXPECT_EQ(atomic_temp_name("/p/\xff.index", 7, 3), ".session.7.3.tmp");
}

TEST(AtomicWrite, CreatesPrivateFilesAndFoldersWhateverTheUmask) {
    TempDir dir;
    // With a umask of 0 nothing is masked off, so the modes checked below are those the writer
    // asked for itself. The umask belongs to the whole process and is put back before the first
    // ASSERT can leave the test.
    const mode_t old = ::umask(0);
    auto written = atomic_write(dir / "a/b/s1.index", "{}");
    ::umask(old);
    ASSERT_TRUE(written) << written.error().to_string();
    EXPECT_EQ(read_file(dir / "a/b/s1.index"), "{}");
    struct stat st {};
    ::stat((dir / "a/b/s1.index").c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ::stat((dir / "a/b").c_str(), &st);
    // Both missing parents are checked, as a writer could set the mode on the innermost folder
    // alone.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ::stat((dir / "a").c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(AtomicWrite, LinkInTheTargetsPlaceIsRefusedAndLeftAlone) {
    TempDir dir;
    write_plain(dir / "real", "old");
    ASSERT_TRUE(sh("ln -s " + quote(dir / "real") + " " + quote(dir / "s1.index")));
    auto written = atomic_write(dir / "s1.index", "new");
    ASSERT_FALSE(written);
    // Beyond the refusal, two side effects are ruled out: writing through the link, which would
    // change "real", and replacing the link with a regular file.
    ASSERT_NE(store_error(written.error())->as<store_err::UnsafeFile>(), nullptr);
    EXPECT_EQ(read_file(dir / "real"), "old");
    EXPECT_TRUE(std::filesystem::is_symlink(dir / "s1.index"));
}

TEST(AtomicWrite, WriterKilledMidWriteLeavesTheOldFile) {
    TempDir dir;
    ASSERT_TRUE(atomic_write(dir / "s1.index", "old contents"));
    const pid_t child = ::fork();
    // The child leaves through _exit, so it neither runs the remaining tests nor destroys its copy
    // of the TempDir, which the parent still needs.
    if (child == 0) {
        // The file-size limit kills the writer (SIGXFSZ) in the middle of writing its bytes.
        struct rlimit limit {4096, 4096};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        (void)atomic_write(dir / "s1.index", std::string(1 << 20, 'n'));
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // Had the 1048576-byte write finished despite the 4096-byte limit, the child would have exited
    // with 0 and failed here. WTERMSIG has a meaning only once WIFSIGNALED is true.
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGXFSZ);
    EXPECT_EQ(read_file(dir / "s1.index"), "old contents");
    // What it leaves behind is a temporary file named by the template.
    bool temp_left = false;
    // The child's pid is part of the prefix, so the file is known to be the killed writer's; the
    // counter after it is left open.
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
        temp_left |= e.path().filename().string().starts_with(".s1.index." + std::to_string(child) + ".");
    }
    EXPECT_TRUE(temp_left);
}

TEST(MetaLock, FlockPeerHeldPastTheDeadline) {
    TempDir dir;
    FlockPeer peer(dir / "s1.meta.lock");
    ASSERT_TRUE(peer.held());
    ManualClock clock;
    std::optional<Result<MetaLock>> outcome;
    std::thread waiter([&] { outcome.emplace(lock_session_meta(dir.path(), "s1", clock)); });
    // Time moves only after the waiter has gone to sleep on the manual clock. It is asleep again
    // after 9 s, so that is still short of the deadline; one more second, 10 s in all, makes it
    // give up. The result is read after join.
    clock.wait_for_sleepers(1);
    clock.advance(9s);
    clock.wait_for_sleepers(1);
    clock.advance(1s);
    waiter.join();
    ASSERT_FALSE(*outcome);
    EXPECT_TRUE(in_use(outcome->error()));
    EXPECT_EQ(outcome->error().message(), R"(session "s1" is already in use by another runtime)");
}

TEST(MetaLock, FlockPeerReleasingShortOfTheDeadline) {
    TempDir dir;
    FlockPeer peer(dir / "s1.meta.lock");
    ASSERT_TRUE(peer.held());
    ManualClock clock;
    // Atomic because the main thread polls it while the waiter sets it. It is set after outcome is
    // filled.
    std::atomic<bool> done{false};
    std::optional<Result<MetaLock>> outcome;
    std::thread waiter([&] {
        outcome.emplace(lock_session_meta(dir.path(), "s1", clock));
        done = true;
    });
    clock.wait_for_sleepers(1);
    clock.advance(3s);
    clock.wait_for_sleepers(1);
    peer.release();
    // The lock is free now, but the waiter sleeps on the manual clock between tries, so the clock
    // has to be moved on for it to notice. It starts from 3 s, with 7 s left.
    while (!done) {
        clock.advance(25ms);
        std::this_thread::yield();
    }
    waiter.join();
    ASSERT_TRUE(*outcome) << outcome->error().to_string();
}

TEST(MetaLock, RefusesALinkAndInvalidIds) {
    TempDir dir;
    TempDir other;
    // The link points at a file that does not exist. Opening the lock through it with creation on
    // would make other/x, which is checked below.
    ASSERT_TRUE(sh("ln -s " + quote(other / "x") + " " + quote(dir / "s1.meta.lock")));
    auto locked = lock_session_meta(dir.path(), "s1");
    ASSERT_FALSE(locked);
    EXPECT_NE(store_error(locked.error())->as<store_err::UnsafeFile>(), nullptr);
    EXPECT_FALSE(std::filesystem::exists(other / "x"));
    // The id is refused before anything is created: the folder "never" does not exist beforehand
    // and must not exist afterwards.
    auto invalid = lock_session_meta(dir / "never", "a/b");
    ASSERT_FALSE(invalid);
    EXPECT_NE(store_error(invalid.error())->as<store_err::InvalidId>(), nullptr);
    EXPECT_FALSE(std::filesystem::exists(dir / "never"));
}

// Unlike the metadata lock, a lease is not waited for: no clock is involved and a second acquire
// is refused at once, even within the process that holds the first.
TEST(Lease, SecondAcquireFailsAtOnceInProcessAndAcrossProcesses) {
    TempDir dir;
    {
        auto first = acquire_lease(dir.path(), "s1");
        ASSERT_TRUE(first) << first.error().to_string();
        auto second = acquire_lease(dir.path(), "s1");
        ASSERT_FALSE(second);
        ASSERT_TRUE(in_use(second.error()));
        EXPECT_EQ(store_error(second.error())->as<store_err::SessionInUse>()->path, dir / "s1.lease");
        auto shared = *first;  // shared: the lock stays while any holder keeps it
        first->reset();
        EXPECT_FALSE(acquire_lease(dir.path(), "s1"));
    }
    // Both holders ended with the block. This lease is a temporary that is released at the end of
    // the statement, which leaves the file free for the peer below.
    EXPECT_TRUE(acquire_lease(dir.path(), "s1"));
    FlockPeer peer(dir / "s1.lease");
    ASSERT_TRUE(peer.held());
    auto taken = acquire_lease(dir.path(), "s1");
    ASSERT_FALSE(taken);
    EXPECT_TRUE(in_use(taken.error()));
}

TEST(Lease, ChildProcessesNeverInheritIt) {
    TempDir dir;
    // A flock belongs to the open file, which a forked child shares. If the descriptor survived
    // exec, the lock would outlive the parent's reset for as long as the child ran.
    auto lease = acquire_lease(dir.path(), "s1");
    ASSERT_TRUE(lease);
    const pid_t sleeper = ::fork();
    if (sleeper == 0) {
        ::execlp("sleep", "sleep", "30", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // Until exec the forked child shares our descriptors; wait until it is `sleep`.
    const std::string comm = "/proc/" + std::to_string(sleeper) + "/comm";
    while (read_file(comm) != "sleep\n") std::this_thread::yield();
    lease->reset();
    // Acquired while `sleep` is still running, since killing it first would release an inherited
    // lock and hide it. The result is checked after the child is reaped, so a failure leaves no
    // process behind.
    auto again = acquire_lease(dir.path(), "s1");
    ::kill(sleeper, SIGKILL);
    ::waitpid(sleeper, nullptr, 0);
    EXPECT_TRUE(again) << again.error().to_string();
}

TEST(Lease, CheckedAgainstTheStoresFolder) {
    TempDir a;
    TempDir b;
    // The same session id is used for both folders, so the mismatch can come from the folder
    // alone.
    auto lease = acquire_lease(a.path(), "s1");
    ASSERT_TRUE(lease);
    EXPECT_TRUE(check_lease(a.path(), **lease));
    auto other = check_lease(b.path(), **lease);
    ASSERT_FALSE(other);
    const auto* mismatch = store_error(other.error())->as<store_err::LeaseMismatch>();
    ASSERT_NE(mismatch, nullptr);
    EXPECT_EQ(mismatch->expected, b / "s1.lease");
    EXPECT_EQ(mismatch->actual, a / "s1.lease");
}

}  // namespace
}  // namespace quorvel::capabilities::session
