// The job runner and output pump over a scripted process: exit codes from every kind of exit, and
// git credential failures found on standard error however the reads cut them.
#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "base/async/runtime.hpp"
#include "capabilities/shell/job_runner.hpp"

namespace quorvel::capabilities::shell::background {
namespace {

// Hands out its chunks, then reports both pipes closed; its exit is whatever the test set.
class ScriptedShellProcess final : public ShellProcess {
public:
    // Taken from the front one read at a time, so a test fills it before handing the process to
    // run_job.
    std::deque<OutputChunk> chunks;
    // A Result, so a test can also store an Error here to play a wait that fails.
    Result<ProcessExit> exit = ProcessExit{0, std::nullopt};
    int kills = 0;

private:
    // The token and the deadline are ignored, so a scripted read never blocks, times out or is
    // cancelled. Once the deque is empty, each further call returns a successful Result holding
    // nullopt, which is how the end of output is told apart from a failed read.
    async::Task<Result<std::optional<OutputChunk>>> do_next_output(
        async::CancelToken, std::optional<async::Clock::time_point>) override {
        if (chunks.empty()) co_return std::optional<OutputChunk>();
        // Moved out first, because pop_front destroys the element that front refers to.
        OutputChunk chunk = std::move(chunks.front());
        chunks.pop_front();
        co_return std::optional<OutputChunk>(std::move(chunk));
    }
    async::Task<Result<ProcessExit>> do_wait(async::CancelToken) override { co_return exit; }
    async::Task<void> do_kill() override {
        ++kills;
        co_return;
    }
};

class JobRunnerTest : public ::testing::Test {
protected:
    // Blocks until the job's coroutine has finished, so the returned state is final and a test can
    // check it without waiting. The caller passes a copy of its shared pointer and can still read
    // the kill count afterwards.
    std::shared_ptr<JobState> run_job(std::shared_ptr<ScriptedShellProcess> process) {
        auto state = std::make_shared<JobState>();
        // The sender stays in scope until block_on returns. Nothing is ever sent on it, so the job
        // sees an open channel with no kill request.
        auto [kill_sender, kill_receiver] = async::make_unbounded_channel<KillRequest>();
        runtime_.block_on(background_job_run("bg-test", state, std::move(process), std::move(kill_receiver),
                                             std::make_shared<GitBashShell>()));
        return state;
    }

    async::Runtime runtime_{async::RuntimeOptions{.worker_threads = 2}};
};

const std::string kCredentialLine =
    "fatal: could not read Password for 'https://example.com/team/repo.git': terminal prompts disabled\n";

// A plain code is passed on, and a signal becomes 128 plus its number, so signal 15 gives 143. The
// last two rows both give -1 but differ in the flag: a process that ended without code or signal
// counts as a nonzero exit, a wait that failed does not.
TEST_F(JobRunnerTest, ExitCodeComesFromTheCodeTheSignalOrMinusOneForAFailedWait) {
    struct Case {
        const char* name;
        Result<ProcessExit> exit;
        std::int32_t code;
        bool nonzero;
    };
    const std::vector<Case> cases = {
        {"exit 0", ProcessExit{0, std::nullopt}, 0, false},
        {"exit 3", ProcessExit{3, std::nullopt}, 3, true},
        {"signal 15", ProcessExit{std::nullopt, 15}, 143, true},
        {"neither code nor signal", ProcessExit{std::nullopt, std::nullopt}, -1, true},
        {"the wait failed", Error("waiting for the process: gone"), -1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto process = std::make_shared<ScriptedShellProcess>();
        process->exit = c.exit;
        auto state = run_job(process);
        EXPECT_TRUE(state->done.load());
        EXPECT_FALSE(state->draining.load());
        EXPECT_EQ(state->read_status(), (JobStatus{JobStatusKind::Exited, c.code}));
        EXPECT_EQ(state->nonzero_exit.load(), c.nonzero);
        EXPECT_EQ(process->kills, 0);
    }
}

// The 4, 4 and 2 bytes of the three reads add up to the total of 10.
TEST_F(JobRunnerTest, CapturesBothStreamsInArrivalOrder) {
    auto process = std::make_shared<ScriptedShellProcess>();
    process->chunks = {{OutputStream::Stdout, "one\n"}, {OutputStream::Stderr, "two\n"}, {OutputStream::Stdout, "3\n"}};
    auto state = run_job(process);
    auto output = state->output.lock();
    EXPECT_EQ(output->bytes(), "one\ntwo\n3\n");
    EXPECT_EQ(output->total(), 10u);
}

TEST_F(JobRunnerTest, FindsCredentialFailuresOnStandardErrorOnly) {
    const std::string noise = std::string(20000, 'x') + "\n";
    // "Pass" starts at offset 22, so the cut at 24 falls inside the word and leaves "Pa" in the
    // first part and "ssword" in the second. Neither part holds the whole phrase.
    const std::size_t split = kCredentialLine.find("Pass") + 2;
    struct Case {
        const char* name;
        std::deque<OutputChunk> chunks;
        bool flagged;
    };
    // In the 4 KiB row, 4090 fillers and a line break put the credential line at offset 4091, so
    // byte 4096 falls right after "fatal". In the mixed row the captured output does contain the
    // whole line, so a search over the merged output would wrongly flag it; standard error has to
    // be scanned on its own.
    const std::vector<Case> cases = {
        {"one stderr read", {{OutputStream::Stderr, kCredentialLine}}, true},
        {"the line on stdout", {{OutputStream::Stdout, kCredentialLine}}, false},
        {"cut over two stderr reads after a long run of noise",
         {{OutputStream::Stderr, noise + kCredentialLine.substr(0, split)},
          {OutputStream::Stderr, kCredentialLine.substr(split)}},
         true},
        {"cut over a 4 KiB piece boundary inside one read",
         {{OutputStream::Stderr, std::string(4090, 'y') + "\n" + kCredentialLine}},
         true},
        {"stderr start and stdout end do not join",
         {{OutputStream::Stderr, kCredentialLine.substr(0, split)},
          {OutputStream::Stdout, kCredentialLine.substr(split)}},
         false},
        {"an http remote that is not https", {{OutputStream::Stderr, "fatal: Authentication failed for 'http://h/r'\n"}},
         true},
        {"a remote over ssh", {{OutputStream::Stderr, "fatal: could not read Username for 'git@h:r'\n"}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto process = std::make_shared<ScriptedShellProcess>();
        process->chunks = c.chunks;
        std::size_t bytes = 0;
        for (const auto& chunk : c.chunks) bytes += chunk.bytes.size();
        auto state = run_job(process);
        EXPECT_EQ(state->credential_failure.load(), c.flagged);
        // The total covers both streams and the long noise, so scanning for failures must not
        // consume or drop output.
        EXPECT_EQ(state->output.lock()->total(), bytes);
    }
}

}  // namespace
}  // namespace quorvel::capabilities::shell::background
