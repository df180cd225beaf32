// Process trees against real processes: exit reporting, release before and after wait, kill,
// descendants that leave the session, and reaping; checked with pgrep and /proc.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/env.hpp"
#include "platform/proc_walk.hpp"
#include "platform/process_tree.hpp"
#include "support/process_probe.hpp"

namespace quorvel::platform {
namespace {

// Throws when the start fails, because the fatal gtest assertions cannot be used in a function
// that returns a value.
ProcessTree start_bash(const std::string& script, EnvSnapshot env = process_env()) {
    auto tree = ProcessTree::spawn({"bash", {"-c", script}, std::move(env), std::nullopt});
    if (!tree) throw std::runtime_error(tree.error().message());
    return std::move(tree).value();
}

// Reads the output to its end before waiting, so a child that writes more than the pipe holds
// cannot block forever. The tree is owned here and released on return.
std::string run_to_end(ProcessTree tree) {
    UniqueFd out = tree.take_stdout();
    std::string text = testing::read_fd_until(out.get());
    (void)tree.wait();
    return text;
}

std::string read_until(int fd, std::string_view needle = {}) { return testing::read_fd_until(fd, needle); }

using testing::has_zombie_children;
using testing::pgrep;
using testing::pgrep_started;
using testing::sleeper;

TEST(ProcessTree, ReportsExitCodesSignalsOutputAndStartFailures) {
    EXPECT_EQ(start_bash("exit 3").wait().value(), (ProcessExit{3, std::nullopt}));
    // `$$` is the shell itself, so the leader dies by the signal: the code stays empty and the
    // signal is set.
    EXPECT_EQ(start_bash("kill -TERM $$").wait().value(), (ProcessExit{std::nullopt, SIGTERM}));

    auto env = process_env().with({{"GREETING", "hello"}});
    auto tree = ProcessTree::spawn({"bash", {"-c", "echo \"$GREETING\" \"$(pwd)\"; read x; echo \"[$x]\""},
                                    env, std::filesystem::path("/tmp")});
    ASSERT_TRUE(tree);
    // `read` meets the end of input at once and leaves `x` empty, hence `[]`.
    EXPECT_EQ(run_to_end(std::move(tree).value()), "hello /tmp\n[]\n");  // stdin is /dev/null

    auto err = start_bash("echo oops >&2");
    UniqueFd err_fd = err.take_stderr();
    EXPECT_EQ(read_until(err_fd.get()), "oops\n");

    // A program that cannot be started is reported by `spawn` itself, not as an exit code of a
    // child. The same goes for a PATH with only relative entries, below.
    const auto missing = ProcessTree::spawn({"/nonexistent/prog", {}, process_env(), std::nullopt});
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().message().find("failed to spawn /nonexistent/prog"), std::string::npos);
    const auto relative_only = ProcessTree::spawn({"bash", {}, EnvSnapshot::from_map({{"PATH", "bin:."}}), {}});
    EXPECT_FALSE(relative_only);
}

TEST(ProcessTree, RefusesANulByteInsteadOfRunningTheTextCutShort) {
    using namespace std::string_literals;
    // The `s` suffix keeps the whole text; a plain literal would end at the first NUL before the
    // path was built.
    const std::filesystem::path nul_folder("/tmp\0/x"s);
    const struct {
        SpawnSpec spec;
        std::string message;
    } cases[] = {
        {{"bash", {"-c", "exit 0\0exit 3"s}, process_env(), std::nullopt},
         "failed to spawn bash: an argument holds a NUL byte"},
        {{"bash\0-x"s, {"-c", "exit 0"}, process_env(), std::nullopt},
         "failed to spawn bash: the program name holds a NUL byte"},
        {{"bash", {"-c", "exit 0"}, process_env().with({{"CUT", "a\0b"s}}), std::nullopt},
         "failed to spawn bash: an environment variable holds a NUL byte"},
        {{"bash", {"-c", "exit 0"}, process_env(), nul_folder},
         "failed to spawn bash: the working folder holds a NUL byte"},
    };
    // Passed on as a C string, `exit 0\0exit 3` would run as `exit 0` and look like a success. The
    // refusal comes before any child exists, and its message shows the program name only up to the
    // NUL.
    for (const auto& c : cases) {
        auto tree = ProcessTree::spawn(c.spec);
        ASSERT_FALSE(tree) << c.message;
        EXPECT_EQ(tree.error().kind(), ErrorKind::invalid_input) << c.message;
        EXPECT_EQ(tree.error().to_string(), c.message);
    }
}

TEST(ProcessTree, ChildrenGetNoDescriptorButTheirOwnThree) {
    // As one inherited from whoever started this process, without close-on-exec.
    int inherited[2];
    ASSERT_EQ(::pipe(inherited), 0);
    const std::string fd = std::to_string(inherited[1]);
    // The shell looks up the same number among its own descriptors, so `closed` means the pipe's
    // write end did not come along.
    EXPECT_EQ(run_to_end(start_bash("[ -e /proc/$$/fd/" + fd + " ] && echo open || echo closed")), "closed\n");
    ::close(inherited[0]);
    ::close(inherited[1]);
}

TEST(ProcessTree, BackgroundProcessesDieOnReleaseBeforeWaitAndLiveOnAfterIt) {
    {
        auto tree = start_bash(sleeper(1001) + " & echo started");
        UniqueFd out = tree.take_stdout();
        // Waiting for this word makes sure the shell has already launched the sleeper. Each
        // scenario has its own sleeper number, so `pgrep` cannot count one that belongs to
        // another.
        ASSERT_EQ(read_until(out.get(), "started\n"), "started\n");
        ASSERT_EQ(pgrep_started(sleeper(1001)).size(), 1u);
    }
    // The tree went out of scope without a `wait`, and its release killed the background process.
    EXPECT_TRUE(pgrep(sleeper(1001)).empty());

    std::vector<pid_t> survivors;
    {
        auto tree = start_bash(sleeper(1002) + " & echo started");
        // Once the leader's exit has been collected, releasing the tree leaves its background
        // processes alone.
        ASSERT_EQ(tree.wait().value(), (ProcessExit{0, std::nullopt}));
    }
    survivors = pgrep_started(sleeper(1002));
    EXPECT_EQ(survivors.size(), 1u);
    // The survivor is ended and reaped here, or it would outlive the test, and as a zombie could
    // upset the zombie check in a later one.
    for (pid_t pid : survivors) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);  // handed to this process when its shell ended
    }
}

TEST(ProcessTree, KillEndsEveryDescendantEvenOnesThatLeftTheSession) {
    // In the first two scripts the shell is still running when the kill comes; in the last two it
    // has ended and been waited for. The `setsid` ones start their sleeper from a subshell that
    // exits, so it is both orphaned and outside the leader's session.
    const struct {
        std::string script;
        std::string sleeper;
        bool wait_first;
    } cases[] = {
        {sleeper(1003) + " & echo started; wait", sleeper(1003), false},
        {"(setsid " + sleeper(1004) + " &); echo started; sleep 1005", sleeper(1004), false},
        {"(setsid " + sleeper(1006) + " &); echo started", sleeper(1006), true},
        {sleeper(1007) + " & echo started", sleeper(1007), true},
    };
    for (const auto& c : cases) {
        auto tree = start_bash(c.script);
        UniqueFd out = tree.take_stdout();
        ASSERT_EQ(read_until(out.get(), "started\n"), "started\n") << c.script;
        ASSERT_EQ(pgrep_started(c.sleeper).size(), 1u) << c.script;
        // Killing a running leader is reported as exit code 1 with no signal. If the exit was
        // collected earlier, that result stands and the kill does not replace it.
        const ProcessExit expected = c.wait_first ? tree.wait().value() : ProcessExit{1, std::nullopt};
        EXPECT_EQ(tree.kill(), expected) << c.script;
        EXPECT_TRUE(pgrep(c.sleeper).empty()) << c.script;
        // Waiting after the kill returns the stored result again.
        EXPECT_EQ(tree.wait().value(), expected) << c.script;
    }
    // A process can be handed to this one just after the kill's own reaping; the next reaping
    // (every spawn, wait and kill runs one) takes it.
    for (int tries = 0; tries < 500 && has_zombie_children(); ++tries) {
        reap_orphaned_tree_processes();
        ::usleep(20'000);
    }
    EXPECT_FALSE(has_zombie_children());
}

TEST(ProcessTree, TheExitDescriptorTurnsReadableWhenTheLeaderExits) {
    auto tree = start_bash("sleep 1000");
    ASSERT_GE(tree.exit_fd(), 0);
    pollfd watched{tree.exit_fd(), POLLIN, 0};
    // A zero timeout only looks: 0 means not readable, as the leader still sleeps.
    EXPECT_EQ(::poll(&watched, 1, 0), 0);
    tree.kill();
    // No timeout here, so a descriptor that never turned readable would hang the test instead of
    // failing it.
    EXPECT_EQ(::poll(&watched, 1, -1), 1);
}

TEST(ProcessTree, ChildrenCarryOnlyTheirOwnTreeMarker) {
    const auto first = run_to_end(start_bash("echo \"$QUORVEL_PROCESS_TREE\""));
    const auto second = run_to_end(start_bash("echo \"$QUORVEL_PROCESS_TREE\""));
    // An unset variable would print a bare newline.
    EXPECT_FALSE(first == "\n");
    EXPECT_NE(first, second);
}

TEST(ProcessTreeMembers, FollowsTheLeaderSessionAndMarkerButTrustsOnlyTheMarkerOnceReaped) {
    // A hand-made process table allows id reuse to be tested, which real processes cannot show on
    // demand.
    constexpr pid_t self = 50, leader = 100;
    // pid, ppid, session, zombie, marked
    const std::vector<ProcessEntry> table = {
        {self, 1, self, false, false},
        {leader, self, leader, false, false},
        {101, leader, leader, false, false},     // child in the session
        {102, 101, 102, false, false},           // grandchild that called setsid
        {103, self, 103, false, true},           // orphan that left the session, handed to us
        {104, 103, 104, false, false},           // its child
        {105, self, leader, false, false},       // session member handed to us
        {200, 1, 200, false, false},             // stranger
        {201, self, 201, false, false},          // another child of ours
    };
    // 101 belongs through its parent, 102 through 101 despite its own session, 103 through the
    // marker, 104 through 103, and 105 through the leader's session. 201 has the same parent as
    // the leader, but that alone does not make it a member.
    EXPECT_EQ(tree_members(table, leader, /*leader_reaped=*/false, self),
              (std::vector<pid_t>{leader, 101, 102, 103, 104, 105}));

    // After the leader is reaped its id, and so its session id, may belong to a stranger.
    const std::vector<ProcessEntry> reused = {
        {leader, 1, leader, false, false},   // a new process that got the old id and called setsid
        {101, leader, leader, false, false},
        {103, self, 103, false, true},
        {104, 103, 104, false, false},
    };
    // 100 and 101 match by id and session but are left out, since after reaping those numbers
    // prove nothing. The marked 103 still counts, and so does its unmarked child 104.
    EXPECT_EQ(tree_members(reused, leader, /*leader_reaped=*/true, self), (std::vector<pid_t>{103, 104}));
}

}  // namespace
}  // namespace quorvel::platform
