// Shell processes against real bash: both streams and the exit, waiting, killing and releasing
// whole trees (checked with pgrep), the drain after the exit, the time limit and the stream cap.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/async/runtime.hpp"
#include "capabilities/shell/shell_child.hpp"
#include "support/process_probe.hpp"

namespace quorvel::capabilities::shell {
namespace {

using testing::pgrep;
using testing::pgrep_gone;
using testing::pgrep_started;
using testing::sleeper;

// Runs real bash processes and checks what their handle promises about output, exit and lifetime.
// `start` spawns a script and throws if that fails, `collect` reads to the end, and `read_until`
// stops at a marker so that a test acts only once the script has got that far. Ownership is part
// of what is tested: dropping the last handle before a wait kills the tree, dropping it after a
// wait does not. Each check that leaves something sleeping uses its own `sleeper` number, so its
// pgrep searches do not meet another check's processes.
class ShellChildTest : public ::testing::Test {
protected:
    template <typename T>
    T run(async::Task<T> task) {
        return runtime_.block_on(std::move(task));
    }

    std::shared_ptr<ShellProcess> start(std::string script, SpawnOptions options = {}) {
        auto started = run(bash::spawn_shell_process("bash", {"-c", std::move(script)}, std::move(options)));
        if (!started) throw std::runtime_error(started.error().message());
        return std::move(started).value();
    }

    // Borrows the handle, so the caller still owns the process after collection and can kill what
    // it left running.
    CollectedOutput collect(const std::shared_ptr<ShellProcess>& process, std::size_t cap = kCollectedStreamCap) {
        auto collected = run(collect_output(*process, cap));
        if (!collected) throw std::runtime_error(collected.error().message());
        return std::move(collected).value();
    }

    // Reads stdout until `needle` has arrived.
    std::string read_until(ShellProcess& process, const std::string& needle) {
        std::string text;
        // Searches all the text gathered so far, because a marker may arrive split over two reads.
        // Chunks from stderr are consumed and dropped.
        while (text.find(needle) == std::string::npos) {
            auto chunk = run(process.next_output());
            // A failed read and the end of the output both stop the loop; the caller then compares
            // a shorter text and fails instead of waiting forever.
            if (!chunk || !*chunk) break;
            if ((*chunk)->stream == OutputStream::Stdout) text += (*chunk)->bytes;
        }
        return text;
    }

    async::Runtime runtime_{async::RuntimeOptions{.worker_threads = 2}};
};

TEST_F(ShellChildTest, CollectsEachStreamInOrderWithTheExit) {
    std::string numbers;
    // The 200000 lines come to 1,288,895 bytes for each stream. The default cap has to hold that
    // much, since the loop below expects nothing dropped.
    for (int i = 1; i <= 200000; ++i) numbers += std::to_string(i) + "\n";
    // An exit carries either a code or a signal: `exit 1` gives {1, nullopt}, while a shell that
    // sends itself SIGTERM gives {nullopt, SIGTERM}. The `read x` row prints `[]` because stdin is
    // at its end from the start, so a command that asks for input does not hang.
    const struct {
        std::string script;
        std::string out;
        std::string err;
        ProcessExit exit;
    } cases[] = {
        {"printf a; printf 'b\\n' >&2; exit 1", "a", "b\n", {1, std::nullopt}},
        // Far more than one pipe read, from a command that exits at once.
        {"seq 1 200000; seq 1 200000 >&2", numbers, numbers, {0, std::nullopt}},
        {"echo -n \"$TERM $PAGER $GIT_TERMINAL_PROMPT\"", "dumb cat 0", "", {0, std::nullopt}},
        {"read x; echo \"[$x]\"", "[]\n", "", {0, std::nullopt}},
        {"echo partial; kill -TERM $$", "partial\n", "", {std::nullopt, SIGTERM}},
    };
    for (const auto& c : cases) {
        const CollectedOutput got = collect(start(c.script));
        EXPECT_EQ(got.out, c.out) << c.script;
        EXPECT_EQ(got.err, c.err) << c.script;
        EXPECT_EQ(got.exit, c.exit) << c.script;
        EXPECT_FALSE(got.out_dropped || got.err_dropped) << c.script;
    }
}

TEST_F(ShellChildTest, TakesTheCallersEnvironmentAndFolderAndReportsStartFailures) {
    SpawnOptions options;
    // Without this pair TERM would be `dumb`, as the table above shows; the caller's value takes
    // its place.
    options.env = {{"TERM", "xterm"}, {"EXTRA", "1"}};
    options.cwd = std::filesystem::path("/tmp");
    EXPECT_EQ(collect(start("echo \"$TERM $EXTRA $(pwd)\"", options)).out, "xterm 1 /tmp\n");

    SpawnOptions missing_dir;
    missing_dir.cwd = std::filesystem::path("/nonexistent/folder");
    auto failed = run(bash::spawn_shell_process("bash", {"-c", "true"}, missing_dir));
    ASSERT_FALSE(failed);
    // A missing working folder and a missing program give the same message, as both end in the
    // system's "no such file" error.
    EXPECT_EQ(failed.error().message(), "failed to spawn shell: No such file or directory");
    auto no_program = run(bash::spawn_shell_process("/nonexistent/shell", {}, {}));
    ASSERT_FALSE(no_program);
    EXPECT_EQ(no_program.error().message(), "failed to spawn shell: No such file or directory");
}

TEST_F(ShellChildTest, WaitIsCachedKillReportsCodeOneAndOutputOutlivesTheExit) {
    auto process = start("echo one; echo two >&2; exit 4");
    EXPECT_EQ(run(process->wait()).value(), (ProcessExit{4, std::nullopt}));
    // The system hands out a child's status only once, so the second answer must come from what
    // the first wait kept.
    EXPECT_EQ(run(process->wait()).value(), (ProcessExit{4, std::nullopt}));
    std::string out, err;
    // The shell is already gone here, yet what it wrote must still be readable. A chunk that is
    // present but null marks the end of both streams.
    for (;;) {
        auto chunk = run(process->next_output());
        ASSERT_TRUE(chunk);
        if (!*chunk) break;
        ((*chunk)->stream == OutputStream::Stdout ? out : err) += (*chunk)->bytes;
    }
    EXPECT_EQ(out, "one\n");
    EXPECT_EQ(err, "two\n");
    // The end is lasting: another read after it reports the end again rather than an error.
    EXPECT_FALSE(*run(process->next_output()));
    run(process->kill());  // after the exit: nothing left, the exit stays
    EXPECT_EQ(run(process->wait()).value(), (ProcessExit{4, std::nullopt}));

    auto running = start("echo started; sleep 1000");
    // Seeing the marker first makes sure that the kill hits a running script and not a shell that
    // is still starting.
    ASSERT_EQ(read_until(*running, "started\n"), "started\n");
    run(running->kill());
    // A kill through the handle is reported as code 1 without a signal, unlike the SIGTERM row
    // above, where the shell signalled itself.
    EXPECT_EQ(run(running->wait()).value(), (ProcessExit{1, std::nullopt}));
    EXPECT_FALSE(*run(running->next_output()));  // the pipes closed with the tree
}

TEST_F(ShellChildTest, ReleaseBeforeWaitKillsTheTreeAfterWaitOnlyKillDoes) {
    {
        auto process = start(sleeper(2001) + " & echo started");
        ASSERT_EQ(read_until(*process, "started\n"), "started\n");
        ASSERT_EQ(pgrep_started(sleeper(2001)).size(), 1u);
    }
    // The block's end dropped the only handle with no wait made, so the background sleeper has to
    // go too, even if bash itself has already finished.
    EXPECT_TRUE(pgrep_gone(sleeper(2001)));

    {
        auto process = start(sleeper(2002) + " & echo started");
        EXPECT_EQ(run(process->wait()).value(), (ProcessExit{0, std::nullopt}));
    }
    // Here the wait came first, so the release leaves the sleeper running and the test has to end
    // it itself.
    const auto survivors = pgrep_started(sleeper(2002));
    EXPECT_EQ(survivors.size(), 1u);
    for (pid_t pid : survivors) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);  // handed to this process when its shell ended
    }

    // `setsid` puts the second sleeper in a session and process group of its own, where a signal
    // to the shell's group would not reach it. The kill must find both sleepers even though the
    // shell has exited.
    auto process = start(sleeper(2003) + " & (setsid " + sleeper(2004) + " &); echo started");
    EXPECT_EQ(run(process->wait()).value(), (ProcessExit{0, std::nullopt}));
    ASSERT_EQ(pgrep_started(sleeper(2003)).size(), 1u);
    ASSERT_EQ(pgrep_started(sleeper(2004)).size(), 1u);
    run(process->kill());
    EXPECT_TRUE(pgrep(sleeper(2003)).empty());
    EXPECT_TRUE(pgrep(sleeper(2004)).empty());
}

TEST_F(ShellChildTest, ReleaseKillsAGrandchildThatLeftTheSession) {
    {
        // The subshell in parentheses ends at once, so the sleeper has lost its parent as well as
        // left the session, while the shell itself lives on in `sleep 1000`.
        auto process = start("(setsid " + sleeper(2005) + " &); echo started; sleep 1000");
        ASSERT_EQ(read_until(*process, "started\n"), "started\n");
        ASSERT_EQ(pgrep_started(sleeper(2005)).size(), 1u);
    }
    EXPECT_TRUE(pgrep_gone(sleeper(2005)));
}

TEST_F(ShellChildTest, CollectionEndsSoonAfterTheExitWhileAGrandchildHoldsThePipes) {
    // The background sleep keeps both pipes open; only the bounded drain lets collection end.
    auto process = start(sleeper(2006) + " & echo done");
    const CollectedOutput got = collect(process);
    EXPECT_EQ(got.out, "done\n");
    EXPECT_EQ(got.exit, (ProcessExit{0, std::nullopt}));
    // The sleeper is still alive, so collection ended neither by waiting for it nor by killing it.
    ASSERT_EQ(pgrep_started(sleeper(2006)).size(), 1u);
    run(process->kill());
    EXPECT_TRUE(pgrep(sleeper(2006)).empty());
}

TEST_F(ShellChildTest, TheLimitGivesUpWithoutOutputAndLeavesTheCommandToTheCaller) {
    auto process = start("echo early; " + sleeper(2007));
    auto outcome = run(collect_output_limited(*process, std::chrono::milliseconds(300)));
    ASSERT_TRUE(outcome);
    // Running into the limit is not an error: the outer result succeeds and the inner one is
    // empty, without the `early` already printed.
    EXPECT_FALSE(*outcome);
    // The limit stops only the collecting; the command runs on until the caller kills it.
    ASSERT_EQ(pgrep_started(sleeper(2007)).size(), 1u);
    run(process->kill());
    EXPECT_TRUE(pgrep(sleeper(2007)).empty());
    EXPECT_EQ(run(process->wait()).value(), (ProcessExit{1, std::nullopt}));
}

TEST_F(ShellChildTest, EachStreamKeepsItsNewestBytesUpToTheCap) {
    constexpr std::size_t cap = 100000;
    // Stdout gets 3,000,003 bytes, of which the last 100,000 stay: 99,997 times `a` and then
    // `END`. The cap counts for each stream alone, so the four bytes on stderr are untouched.
    const CollectedOutput got =
        collect(start("head -c 3000000 /dev/zero | tr '\\0' a; printf END; printf 'tiny' >&2"), cap);
    EXPECT_EQ(got.out.size(), cap);
    EXPECT_EQ(got.out.substr(cap - 5), "aaEND");
    EXPECT_TRUE(got.out_dropped);
    EXPECT_EQ(got.err, "tiny");
    EXPECT_FALSE(got.err_dropped);
}

TEST(CappedBuffer, KeepsTheNewestBytesAndNeverStartsInsideACharacter) {
    // The fourth row holds 7 bytes with a cap of 5. Dropping the two oldest lands on the second
    // byte of the first `é`, so that byte goes as well and 4 bytes remain. The kept text can thus
    // be shorter than the cap.
    const struct {
        std::vector<std::string> chunks;
        std::size_t cap;
        std::string kept;
        bool dropped;
    } cases[] = {
        {{"abc", "def"}, 6, "abcdef", false},
        {{"abc", "def", "g"}, 6, "bcdefg", true},
        {{"abcdefgh"}, 3, "fgh", true},
        // "é" is two bytes: a cut between them moves on to the next character.
        {{"aé", "éé"}, 5, "éé", true},
        {{"\xE2\x9C\x93\xE2\x9C\x93"}, 4, "\xE2\x9C\x93", true},
    };
    for (const auto& c : cases) {
        CappedBuffer buffer(c.cap);
        for (const auto& chunk : c.chunks) buffer.append(chunk);
        EXPECT_EQ(buffer.take(), c.kept) << c.kept;
        // Asked after `take()`, so the flag has to outlast the text being handed over.
        EXPECT_EQ(buffer.dropped(), c.dropped) << c.kept;
    }
}

}  // namespace
}  // namespace quorvel::capabilities::shell
