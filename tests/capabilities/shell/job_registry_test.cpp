// Background jobs under real bash: ids, the output ring, the drain after the exit, kills of whole
// trees, the credential flag, waiting for a job's end, and one session's jobs hidden from another.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/async/runtime.hpp"
#include "capabilities/shell/job_registry.hpp"
#include "support/captured_log.hpp"
#include "support/process_probe.hpp"

namespace quorvel::capabilities::shell {
namespace {

using background::JobFinish;
using background::JobState;
using background::JobStatus;
using background::JobStatusKind;

// Starts real bash jobs through a fixture and checks what the registry and each job's shared state
// report about them. A test starts a command, gets its id, and then waits for the finish, sends a
// kill or looks at the state through that id together with this session name. The registry
// outlives a single test, so the fixture notes each id it obtains and erases those records at the
// end. Tests that expect a process to disappear first make sure that it was running.
constexpr std::string_view kJobsSession = "session-jobs-test";

// Returns the first status other than Running, which can come before the job is done. The state is
// taken by value so that the coroutine keeps it alive even if the record is erased meanwhile.
async::Task<JobStatus> first_status_change(std::shared_ptr<JobState> state) {
    for (;;) {
        // The epoch has to be read before the status. A change between the two then leaves seen
        // out of date, and the wait does not sleep through it.
        const std::uint64_t seen = state->changed.epoch();
        const JobStatus status = state->read_status();
        if (status.kind != JobStatusKind::Running) co_return status;
        auto rung = co_await state->changed.wait(seen);
        // A wait that ends without a ring brings no new status, so it is turned into a
        // cancellation instead of another round.
        if (!rung) throw async::Cancelled();
    }
}

class JobRegistryTest : public ::testing::Test {
protected:
    // The lock is held only for this body and is free again before the members, the runtime among
    // them, are destroyed.
    ~JobRegistryTest() override {
        // What a poll would collect; jobs still running end with the runtime.
        auto registry = bash_jobs::lock_registry();
        for (const auto& id : started_) registry->erase(id);
    }

    // Gives back either the id or the spawn error, so a test can examine a failure. Only a
    // successful start is noted for the cleanup, as a failed one has no record to erase.
    bash_jobs::JobStart try_start(std::string command, SpawnOptions options = {}) {
        auto started = runtime_.block_on(bash_jobs::start_job(
            backend_, bash_jobs::JobLaunch{std::move(command), std::string(kJobsSession), false}, std::move(options)));
        if (auto* id = std::get_if<std::string>(&started)) started_.push_back(*id);
        return started;
    }
    // For tests that need a running job: a spawn error becomes an exception, which GoogleTest
    // reports as a failure of the test.
    std::string start(std::string command) {
        auto started = try_start(std::move(command));
        if (auto* failed = std::get_if<ShellSpawnError>(&started)) throw std::runtime_error(failed->message);
        return std::get<std::string>(started);
    }
    // The shared pointer stays usable after the registry lock is released. An id unknown to this
    // session gives null.
    std::shared_ptr<JobState> state_of(const std::string& id) {
        auto registry = bash_jobs::lock_registry();
        auto* record = bash_jobs::find_job(*registry, id, kJobsSession);
        return record ? record->state : nullptr;
    }
    // Only asks for the kill; a sent request does not mean that the processes are gone, so callers
    // wait with finish() afterwards. The record is used without a null check, so the id must
    // belong to a job still in the registry.
    void kill(const std::string& id) {
        auto registry = bash_jobs::lock_registry();
        ASSERT_EQ(bash_jobs::find_job(*registry, id, kJobsSession)->kill.try_send({}), async::TrySend::sent);
    }
    // Blocks the test thread until the job's finish is reported, which includes the draining after
    // the shell's exit. It leaves the record in place, so state_of() still works afterwards.
    JobFinish finish(const std::string& id) {
        auto waiting = background::wait_for_job_finish(id, kJobsSession);
        if (!waiting) throw std::runtime_error("no job " + id);
        return runtime_.block_on(std::move(*waiting));
    }

    // Members are destroyed in reverse order, so the runtime ends before the fixture lets go of
    // the backend.
    std::shared_ptr<const ShellBackend> backend_ = std::make_shared<GitBashShell>();
    async::Runtime runtime_{async::RuntimeOptions{.worker_threads = 2}};
    std::vector<std::string> started_;
};

// Skips the three characters of the prefix, so "bg-12" gives 12. The prefix check does not stop
// the test, but stoull throws if no digits follow.
std::uint64_t job_number_of(const std::string& id) {
    EXPECT_TRUE(id.starts_with("bg-")) << id;
    return std::stoull(id.substr(3));
}

// The failing start names a working directory that does not exist. The next id must follow the
// first directly, so a number is used up only when the spawn succeeds; this holds as long as
// nothing else in the process starts a job in between.
TEST_F(JobRegistryTest, IdsCountUpAndAFailedSpawnTakesNone) {
    const std::string first = start("true");
    auto failed = try_start("true", SpawnOptions{{}, std::filesystem::path("/nonexistent/folder/for/jobs")});
    ASSERT_TRUE(std::holds_alternative<ShellSpawnError>(failed));
    const std::string second = start("true");
    EXPECT_EQ(job_number_of(second), job_number_of(first) + 1);
    EXPECT_EQ(finish(first).exit_code, 0);
    EXPECT_EQ(finish(second).exit_code, 0);
}

// Rebuilds the numbers in the test, since seq writes more than a million bytes and head cuts the
// stream there. With 262144 bytes kept, the ring must begin at offset 737856. The exit code is 0
// even if seq is cut off, because a pipeline takes the status of its last command by default.
TEST_F(JobRegistryTest, KeepsTheLastQuarterMebibyteOfAMillionBytesAndCountsThemAll) {
    std::string expected;
    for (int i = 1; expected.size() < 1000000; ++i) expected += std::to_string(i) + "\n";
    expected.resize(1000000);
    const std::string id = start("seq 1 300000 | head -c 1000000");
    const JobFinish done = finish(id);
    EXPECT_EQ(done, (JobFinish{id, true, 0, false}));
    auto state = state_of(id);
    auto output = state->output.lock();
    EXPECT_EQ(output->total(), 1000000u);
    EXPECT_EQ(output->bytes(), expected.substr(1000000 - 262144));
    EXPECT_FALSE(state->nonzero_exit.load());
}

// The shell exits at once, but the sleeper it started in the background inherits its output and
// keeps it open. The status is therefore already Exited while the job is still draining and not
// done, and the kill has to reach a process whose shell has gone.
TEST_F(JobRegistryTest, AShellThatLeftAProcessBehindDrainsUntilKilled) {
    const std::string sleep = testing::sleeper(100);
    const std::string id = start(sleep + " & exit 0");
    auto state = state_of(id);
    const JobStatus exited = runtime_.block_on(first_status_change(state));
    EXPECT_EQ(exited, (JobStatus{JobStatusKind::Exited, 0}));
    EXPECT_TRUE(state->draining.load());
    EXPECT_FALSE(state->done.load());
    // Proves that the sleeper really started; otherwise the check that it is gone could pass
    // without a kill.
    ASSERT_FALSE(testing::pgrep_started(sleep).empty());

    kill(id);
    const JobFinish done = finish(id);
    // The exit code remains the shell's own 0 although the job was killed, so the code alone does
    // not tell a killed job from a good one.
    EXPECT_EQ(done, (JobFinish{id, false, 0, true}));
    EXPECT_FALSE(state->draining.load());
    EXPECT_TRUE(testing::pgrep_gone(sleep));
}

// Here the shell itself is still running, so the status becomes Killed with code 1, unlike a kill
// during draining. The log is captured before the start so that both events of the job are caught.
TEST_F(JobRegistryTest, AKillWhileRunningEndsTheTreeAsKilledAndBothEventsSayItWasAsked) {
    testing::CapturedLog log("quorvel_capabilities::tools::bash::background", "job-registry-test-");
    const std::string sleep = testing::sleeper(100);
    const std::string id = start(sleep + "; echo never");
    ASSERT_FALSE(testing::pgrep_started(sleep).empty());
    // The wait is set up before the kill, which shows that a waiter already in place is told of
    // the end.
    auto waiting = background::wait_for_job_finish(id, kJobsSession);
    ASSERT_TRUE(waiting.has_value());
    kill(id);
    const JobFinish done = runtime_.block_on(std::move(*waiting));
    EXPECT_EQ(done, (JobFinish{id, false, 1, true}));
    auto state = state_of(id);
    EXPECT_TRUE(state->done.load());
    EXPECT_EQ(state->read_status(), (JobStatus{JobStatusKind::Killed, 1}));
    // No output at all means the shell did not go on to the echo after its sleeper was ended.
    EXPECT_EQ(state->output.lock()->total(), 0u);
    EXPECT_TRUE(testing::pgrep_gone(sleep));

    const auto exited = log.lines_with("background_job_exited");
    const auto finished = log.lines_with("background_job_finished");
    ASSERT_EQ(exited.size(), 1u);
    ASSERT_EQ(finished.size(), 1u);
    for (const auto& line : {exited[0], finished[0]}) {
        EXPECT_NE(line.find("job_id=\"" + id + "\""), std::string::npos) << line;
        EXPECT_NE(line.find("kill_requested=true"), std::string::npos) << line;
        // The pid in the events is that of the test process, not of the job.
        EXPECT_NE(line.find("pid=" + std::to_string(::getpid())), std::string::npos) << line;
    }
    EXPECT_NE(exited[0].find("exit_code=1"), std::string::npos) << exited[0];
}

// Both cases print the same message and exit with 128, so the stream is the only difference.
// Output that merely quotes such a message must not raise the flag, while the nonzero exit is
// recorded either way.
TEST_F(JobRegistryTest, FlagsAGitCredentialFailureOnStandardErrorButNotOnStandardOutput) {
    const std::string line = "fatal: could not read Password for 'https://example.com/team/repo.git': "
                             "terminal prompts disabled";
    struct Case {
        const char* name;
        std::string redirect;
        bool flagged;
    };
    for (const auto& c : {Case{"stderr", " >&2", true}, Case{"stdout", "", false}}) {
        SCOPED_TRACE(c.name);
        const std::string id = start("echo \"" + line + "\"" + c.redirect + "; exit 128");
        const JobFinish done = finish(id);
        EXPECT_EQ(done.exit_code, 128);
        auto state = state_of(id);
        EXPECT_EQ(state->credential_failure.load(), c.flagged);
        EXPECT_TRUE(state->nonzero_exit.load());
    }
}

// A job of another session must look just like one that does not exist, and an empty session name
// is no wildcard. Ids are also matched by exact case, so "BG-" finds nothing.
TEST_F(JobRegistryTest, WaitingKnowsNoUnknownJobAndNoJobOfAnotherSession) {
    EXPECT_FALSE(background::wait_for_job_finish("bg-999999999", kJobsSession).has_value());
    const std::string id = start("true");
    EXPECT_FALSE(background::wait_for_job_finish(id, "another-session").has_value());
    EXPECT_FALSE(background::wait_for_job_finish(id, "").has_value());
    {
        // The inner scope gives up the registry lock before state_of() takes it again below.
        auto registry = bash_jobs::lock_registry();
        EXPECT_EQ(bash_jobs::find_job(*registry, id, "another-session"), nullptr);
        EXPECT_EQ(bash_jobs::find_job(*registry, "BG-" + id.substr(3), kJobsSession), nullptr);
    }
    EXPECT_EQ(finish(id), (JobFinish{id, true, 0, false}));
    // Waiting leaves the job for a poll to collect.
    EXPECT_NE(state_of(id), nullptr);
}

}  // namespace
}  // namespace quorvel::capabilities::shell
