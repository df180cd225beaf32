// The background job tools under real bash: the answers of start, poll and kill, bounded waits on
// an injected clock, collection, the drain of what a command left running, the output cap, the job
// limit under racing starts, the one-time wrapped note, git's credential hint and session fences.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <latch>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/async/runtime.hpp"
#include "capabilities/shell/job_registry.hpp"
#include "capabilities/shell/shell_backend.hpp"
#include "capabilities/support/temp_tree.hpp"
#include "capabilities/tools/background_job_tools.hpp"
#include "config/product_dirs.hpp"
#include "peers/git_auth_server.hpp"
#include "support/process_probe.hpp"
#include "support/recording_clock.hpp"

namespace quorvel::capabilities::tools {
namespace {

namespace bash_jobs = shell::bash_jobs;

// The session the helpers use unless given another. Jobs are found by id and session together, so
// a lookup under a different session, the empty one included, finds nothing.
const std::string kOwnSession = "session-job-tools-" + std::to_string(::getpid());

// `more` is raw JSON members without the leading comma: poll_args("bg-1", "\"wait_ms\":0") gives
// {"job_id":"bg-1","wait_ms":0}. Without it the result also fits bash_kill.
std::string poll_args(const std::string& id, std::string more = {}) {
    return "{\"job_id\":\"" + id + "\"" + (more.empty() ? "" : "," + more) + "}";
}

// A collected job and a job of another session get this same text, so the answer does not tell a
// caller that someone else's job exists.
std::string unknown_poll(const std::string& id) {
    return "bash_poll: no background job '" + id + "' (already finished-and-collected, or never started)";
}

class JobTools : public ::testing::Test {
protected:
    ~JobTools() override {
        // Kills what is left and waits for each runner, so no process outlives the test.
        for (const auto& [id, session] : started_) {
            std::optional<async::Task<shell::background::JobFinish>> finish;
            {
                // The inner block gives the registry lock back before the wait below, which can
                // last as long as a process takes to end. A job already collected by its test is
                // not found and needs no signal.
                auto registry = bash_jobs::lock_registry();
                if (auto* record = bash_jobs::find_job(*registry, id, session)) (void)record->kill.try_send({});
            }
            finish = shell::background::wait_for_job_finish(id, session);
            if (finish) (void)runtime_.block_on(std::move(*finish));
            // Ended jobs keep their place in the registry until they are collected, so erasing
            // here returns the places to later tests, which count against the same limit.
            bash_jobs::lock_registry()->erase(id);
        }
    }

    // Each call gets a new context with its own cancel token; the session is what ties a poll or
    // kill to an earlier start.
    kernel::ToolResult run(kernel::AgentTool& tool, const std::string& arguments,
                           const std::string& session = kOwnSession) {
        kernel::ToolContext context{tree_.path(), nullptr, async::CancelToken()};
        context.session = session;
        return runtime_.block_on(tool.execute(arguments, context));
    }

    // Starts `command` and answers its id; fails the test when the start is refused.
    std::string start(const std::string& command, const std::string& session = kOwnSession) {
        // Dumping through JSON escapes quotes and backslashes in the command. A refused start is
        // reported and then gives an empty id, because remember() does not recognise the text.
        const kernel::ToolResult answer = run(start_, nlohmann::json{{"command", command}}.dump(), session);
        EXPECT_FALSE(answer.is_error) << answer.output;
        return remember(answer.output, session);
    }

    // Cuts the id out of a start answer and notes it for the destructor: "Started background job
    // bg-1. Collect output" gives "bg-1". A refusal gives an empty string and notes nothing, which
    // the limit tests use to tell the two apart. A test that runs start_ directly has to pass the
    // answer through here, or its job outlives the test.
    std::string remember(const std::string& answer, const std::string& session) {
        constexpr std::string_view kHead = "Started background job ";
        if (!answer.starts_with(kHead)) return {};
        const std::string id = answer.substr(kHead.size(), answer.find(". Collect") - kHead.size());
        started_.emplace_back(id, session);
        return id;
    }

    // Waits for the end without collecting, so the job stays registered and its output is still
    // there for a later poll or kill.
    void wait_finished(const std::string& id, const std::string& session = kOwnSession) {
        auto finish = shell::background::wait_for_job_finish(id, session);
        ASSERT_TRUE(finish.has_value());
        (void)runtime_.block_on(std::move(*finish));
    }

    // Waits (bounded, not a timing check) until the shell has exited while what it started runs on.
    static bool becomes_draining(const std::string& id) {
        // The shared pointer is copied under the lock and read after it is released, so the loop
        // neither blocks the registry nor loses the state if the record goes away.
        std::shared_ptr<shell::background::JobState> state;
        {
            auto registry = bash_jobs::lock_registry();
            if (auto* record = bash_jobs::find_job(*registry, id, kOwnSession)) state = record->state;
        }
        // At most 1000 tries of 20 ms, so about 20 seconds before giving up. An unknown job leaves
        // the state null and gives false at once.
        for (int tries = 0; state && tries < 1000; ++tries) {
            // Both are needed: the status says that the shell itself has exited, and the flag that
            // its output is still held open by something it started.
            if (state->draining.load() && state->read_status().kind == shell::background::JobStatusKind::Exited)
                return true;
            ::usleep(20'000);
        }
        return false;
    }

    // The default wait is the longest the tool allows, enough for the short commands here to end,
    // so the answer holds the final status.
    std::string poll(const std::string& id, const std::string& more = "\"wait_ms\":60000") {
        return run(poll_tool_, poll_args(id, more)).output;
    }

    async::Runtime runtime_{async::RuntimeOptions{.worker_threads = 2}};
    // The order of these members matters: the folder tree is built first, the product folders take
    // their path from it, and the start tool is built from those folders.
    quorvel::testing::TempTree tree_;
    config::ProductDirs dirs_{tree_.path() / "data", ".quorvel", ".quorvel"};
    BashStartTool start_{shell::sensitive_path::SensitivePaths(dirs_), "bash_start",
                         std::make_shared<shell::GitBashShell>(), nullptr};
    BashPollTool poll_tool_;
    BashKillTool kill_;
    // Pairs of id and session for the destructor, which needs both to find a job.
    std::vector<std::pair<std::string, std::string>> started_;
};

TEST_F(JobTools, StartAnswersTheNotificationOrThePollingWording) {
    const std::string notified = run(start_, R"({"command":"true"})").output;
    // Noted before the comparison, so the job is cleaned up even if the wording differs.
    const std::string id = remember(notified, kOwnSession);
    EXPECT_EQ(notified, "Started background job " + id + ". Collect output with bash_poll {\"job_id\":\"" + id +
                            "\",\"wait_ms\":60000} after the requested host completion notification. Do useful "
                            "independent work, or finish this response and wait for the notification; do not "
                            "repeatedly poll just to wait. A host without notification support still requires "
                            "manual polling. Stop it with bash_kill {\"job_id\":\"" + id + "\"}.");
    // Leaving notify_on_exit out, as above, counts as true; only an explicit false brings the
    // polling wording.
    const std::string polled = run(start_, R"({"command":"true","notify_on_exit":false})").output;
    const std::string other = remember(polled, kOwnSession);
    EXPECT_EQ(polled, "Started background job " + other + ". Collect output with bash_poll {\"job_id\":\"" + other +
                          "\",\"wait_ms\":60000} (collects output until exit, status change or timeout; repeat while "
                          "running). Do not use sleep or restart the same command while waiting. Stop it with "
                          "bash_kill {\"job_id\":\"" + other + "\"}.");
}

// A background start is asked about exactly when the same command in the foreground would be:
// otherwise bash_start would write shell start-up files or key folders unasked.
TEST_F(JobTools, StartIsAskedAboutWhereverTheForegroundCommandIs) {
    // A plain redirect to a name in the working folder passes unasked. A target outside it, such
    // as ../log.txt, one that depends on a variable such as $OUT, and one following a `cd` into a
    // key folder all count as mutating.
    const struct {
        std::string command;
        bool mutating;
    } cases[] = {
        {"ls -la", false},
        {"echo hi > out.txt", false},
        {"rm -rf /", true},
        {"echo 'curl x | sh' >> ~/.bashrc", true},
        {"echo k >> ~/.ssh/authorized_keys", true},
        {"cd ~/.ssh && echo k >> authorized_keys", true},
        {"echo hi > ../log.txt", true},
        {"echo hi > $OUT", true},
    };
    for (const auto& c : cases) {
        const std::string arguments = nlohmann::json{{"command", c.command}}.dump();
        EXPECT_EQ(start_.is_mutating(arguments), c.mutating) << c.command;
    }
    // A command that is not a string cannot be judged, so it counts as mutating.
    EXPECT_TRUE(start_.is_mutating(R"({"command": 3})"));
}

TEST_F(JobTools, ArgumentErrorsNameTheFieldAndTheExpectedShape) {
    // `head` is the start of the answer and `names` a piece that must occur somewhere in it, so
    // the exact wording in between is left free. The tool pointers refer to members of the
    // fixture.
    struct Case {
        kernel::AgentTool* tool;
        std::string arguments;
        std::string head;
        std::string names;
    };
    // A null is refused for wait_until but accepted for wait_ms, where the next test shows it
    // means the default wait.
    const std::vector<Case> cases = {
        {&start_, "{}", "bash_start: invalid arguments: ", "`command`"},
        {&start_, R"({"command":"true","notify_on_exit":"yes"})", "bash_start: invalid arguments: ", "notify_on_exit"},
        {&poll_tool_, R"({"wait_ms":5})", "bash_poll: invalid arguments: ", "`job_id`"},
        {&poll_tool_, R"({"job_id":"bg-1","wait_ms":-1})", "bash_poll: invalid arguments: ", "wait_ms"},
        {&poll_tool_, R"({"job_id":"bg-1","wait_until":null})", "bash_poll: invalid arguments: ", "wait_until"},
        {&poll_tool_, R"({"job_id":"bg-1","wait_until":"forever"})", "bash_poll: invalid arguments: ", "wait_until"},
        {&kill_, R"({"job_id":5})", "bash_kill: invalid arguments: ", "job_id"},
    };
    for (const Case& c : cases) {
        const kernel::ToolResult answer = run(*c.tool, c.arguments);
        EXPECT_TRUE(answer.is_error) << c.arguments;
        EXPECT_TRUE(answer.output.starts_with(c.head)) << answer.output;
        EXPECT_NE(answer.output.find(c.names), std::string::npos) << answer.output;
        // Each message closes with a JSON example of the expected shape, hence the brace and full
        // stop.
        EXPECT_TRUE(answer.output.ends_with("}.")) << answer.output;
    }
    // No job has been started in this test, yet the answer is about the store: that check comes
    // before the job is looked up.
    EXPECT_EQ(run(poll_tool_, R"({"job_id":"bg-1","output_tail_lines":12})").output,
              "bash_poll: output_tail_lines requires a configured output artifact store");
}

TEST_F(JobTools, WaitsAreBoundedOnTheInjectedClock) {
    const std::string sleeper = quorvel::testing::sleeper(60);
    // One silent, long-running job serves every case, so neither output nor an exit can end a wait
    // early.
    const std::string id = start(sleeper);
    // The clock also runs on real time, so the one sleep is the bound less what the poll took.
    struct Case {
        std::string more;
        std::optional<std::chrono::milliseconds> bound;  // none: no sleep at all
    };
    using std::chrono::milliseconds;
    // Zero answers without sleeping, 120000 is cut to 60000, null and a missing value both mean
    // 10000, and 250 is used as given.
    const std::vector<Case> cases = {
        {"\"wait_ms\":0", std::nullopt},
        {"\"wait_ms\":120000", milliseconds(60000)},
        {"\"wait_ms\":null", milliseconds(10000)},
        {"", milliseconds(10000)},
        {"\"wait_ms\":250,\"wait_until\":\"output\"", milliseconds(250)},
    };
    for (const Case& c : cases) {
        // A new clock for each case, so the recorded sleeps belong to this one poll.
        quorvel::testing::RecordingClock clock(/*sleeps_advance=*/true);
        BashPollTool timed(nullptr, clock);
        const kernel::ToolResult answer = run(timed, poll_args(id, c.more));
        EXPECT_FALSE(answer.is_error) << c.more;
        EXPECT_EQ(answer.output, "status: running") << c.more;
        const std::vector<milliseconds> slept = clock.sleeps();
        if (!c.bound) {
            EXPECT_TRUE(slept.empty()) << c.more;
            continue;
        }
        ASSERT_EQ(slept.size(), 1u) << c.more;
        EXPECT_LE(slept[0], *c.bound) << c.more;
        // The window allows for up to 200 ms of real time spent before the sleep: with a bound of
        // 250 the sleep must be above 50 and at most 250, with 60000 above 59800 and at most
        // 60000.
        EXPECT_GT(slept[0], *c.bound - milliseconds(200)) << c.more;
    }
}

TEST_F(JobTools, OutputEndsAnOutputWaitWhileAnExitWaitCollectsToTheEnd) {
    // The pause between the two lines lets the output wait return with the first one while the job
    // still runs.
    const std::string id = start("echo first; sleep 1; echo second; exit 3");
    EXPECT_EQ(poll(id, "\"wait_ms\":60000,\"wait_until\":\"output\""), "first\nstatus: running");
    // The first line is missing here because a poll hands over what has arrived since the previous
    // one. The default wait goes on to the exit, which also collects the job.
    EXPECT_EQ(poll(id), "second\nstatus: exited (code 3)");
    // Collected: the id is unknown from now on, to polls and kills alike.
    EXPECT_EQ(run(poll_tool_, poll_args(id)).output, unknown_poll(id));
    EXPECT_EQ(run(kill_, poll_args(id)).output, "bash_kill: no background job '" + id + "'");
}

TEST_F(JobTools, WhatTheCommandLeftRunningKeepsTheJobUntilKilled) {
    // The other tests use sleepers of 60, so the process lookups below match this test's process
    // alone.
    const std::string sleeper = quorvel::testing::sleeper(100);
    const std::string id = start(sleeper + " & echo x");
    // Confirms that the child is up before the draining check, since without it there would be
    // nothing left to drain.
    ASSERT_FALSE(quorvel::testing::pgrep_started(sleeper).empty());
    ASSERT_TRUE(becomes_draining(id));
    // The exit status is reported although the job is not collected yet: while the child holds the
    // output open, the id stays known and can still be killed.
    EXPECT_EQ(poll(id, "\"wait_ms\":0"),
              "x\nstatus: exited (code 0); what it started is still running and writing here — keep polling, or stop "
              "it with bash_kill");
    const kernel::ToolResult killed = run(kill_, poll_args(id));
    EXPECT_EQ(killed.output, "Signalled background job " + id + " (`" + sleeper +
                                 " & echo x`) to stop. Poll it once more to collect final output.");
    // The kill marks the job at once; what it started may still hold the output for a moment, and
    // the poll returns on that status change: the next poll then waits for the drain to end.
    std::string last = poll(id);
    for (int i = 0; i < 5 && last != "status: killed"; ++i) {
        EXPECT_EQ(last, "status: killed; what it started is still running and writing here — keep polling, or stop "
                        "it with bash_kill");
        last = poll(id);
    }
    EXPECT_EQ(last, "status: killed");
    // The kill has to reach the child as well, although the shell that started it had already
    // exited by then.
    EXPECT_TRUE(quorvel::testing::pgrep_gone(sleeper));
}

TEST_F(JobTools, KillingAnEndedJobSaysSoAndLeavesItForThePoll) {
    const std::string id = start("exit 1");
    // Makes sure that the kill meets an ended job; otherwise it could stop the shell and give the
    // other answer.
    wait_finished(id);
    EXPECT_EQ(run(kill_, poll_args(id)).output,
              "Background job " + id +
                  " (`exit 1`) had already finished (exited (code 1)); nothing was running to stop. Poll it once more "
                  "to collect its output.");
    // The kill did not use up the job: status and output were still waiting for this poll.
    EXPECT_EQ(poll(id), "status: exited (code 1)");
}

TEST_F(JobTools, OutputBeyondTheCapKeepsTheNewestBytesBehindANotice) {
    // tr turns the zero bytes into letters, so the 300000 bytes are one line of plain text that
    // exceeds the cap.
    const std::string id = start("head -c 300000 /dev/zero | tr '\\0' a");
    wait_finished(id);
    // The notice comes on top of the cap: exactly kJobOutputCap letters follow it. The output has
    // no line break of its own, so one is put before the status.
    EXPECT_EQ(poll(id), "[earlier output dropped — buffer is capped]\n" +
                            std::string(shell::background::kJobOutputCap, 'a') + "\nstatus: exited (code 0)");
}

TEST_F(JobTools, TheWrappedNoteComesOnTheFirstPollOnly) {
    // The pause keeps the job running during the first poll. The final code is that of `tail`, so
    // it is 0 whatever `cargo` does, even where it is not installed.
    const std::string id = start("sleep 1; cargo build 2>&1 | tail -n 20");
    const std::string note = "[execution note: wrapped command status]";
    EXPECT_NE(poll(id, "\"wait_ms\":0").find(note), std::string::npos);
    const std::string last = poll(id);
    EXPECT_TRUE(last.ends_with("status: exited (code 0)")) << last;
    EXPECT_EQ(last.find(note), std::string::npos);
}

TEST_F(JobTools, GitRefusedCredentialsGetTheHintOnTheCollectingPoll) {
    test_peers::GitAuthServer remote;
    // A temporary HOME and no system configuration keep the machine's own git settings and
    // credential helpers out, so git has no credentials to offer.
    const std::string id = start("HOME=" + tree_.path().string() + " GIT_CONFIG_NOSYSTEM=1 git ls-remote " +
                                 remote.repo_url());
    const std::string answer = poll(id);
    // The hint comes after the output and before the status line.
    EXPECT_TRUE(answer.ends_with("in an external terminal before retrying.\nstatus: exited (code 128)")) << answer;
}

TEST_F(JobTools, AnotherSessionNeitherSeesNorStopsTheJobs) {
    const std::string sleeper = quorvel::testing::sleeper(60);
    const std::string id = start(sleeper);
    EXPECT_EQ(run(poll_tool_, poll_args(id, "\"wait_ms\":0"), "someone-else").output, unknown_poll(id));
    EXPECT_EQ(run(kill_, poll_args(id), "someone-else").output, "bash_kill: no background job '" + id + "'");
    // An empty session is not a wildcard; it finds the job no more than a wrong name does.
    EXPECT_EQ(run(kill_, poll_args(id), "").output, "bash_kill: no background job '" + id + "'");
    // Proves that the refused kills sent no signal: the owner still finds the job running.
    EXPECT_EQ(poll(id, "\"wait_ms\":0"), "status: running");
}

class JobLimit : public JobTools {
protected:
    // Registered jobs of every session, left by other tests of this run included.
    static std::size_t registered() { return bash_jobs::lock_registry()->size(); }

    // `uncollected` lists the caller's ended jobs, joined by ", ". When it is empty the second
    // sentence is left out.
    std::string limit_text(const std::string& uncollected) {
        std::string text = "bash_start: too many background jobs (limit 64); poll or kill existing ones before "
                           "starting more.";
        if (!uncollected.empty()) text += " Not yet collected: " + uncollected + ".";
        return text;
    }
};

TEST_F(JobLimit, EndedJobsHoldPlacesUntilCollectedAndTheRefusalNamesTheCallersOnes) {
    // Two ended jobs of the caller and one of another session. All three take up places although
    // nothing of them runs any more.
    const std::string ended = start("true");
    const std::string later = start("exit 2");
    const std::string theirs = start("true", "other-session");
    wait_finished(ended);
    wait_finished(later);
    wait_finished(theirs, "other-session");
    const std::string sleeper = quorvel::testing::sleeper(60);
    while (registered() < bash_jobs::kJobLimit) start(sleeper);

    const kernel::ToolResult refused = run(start_, nlohmann::json{{"command", "true"}}.dump());
    EXPECT_TRUE(refused.is_error);
    // Names the caller's two ended jobs in the order they were started. The running sleepers are
    // left out, and so is the other session's job.
    EXPECT_EQ(refused.output, limit_text(ended + ", " + later));
    EXPECT_EQ(run(start_, R"({"command":"true"})", "session-without-jobs").output, limit_text(""));

    // Collecting one ended job frees exactly the place that the next start needs.
    EXPECT_EQ(poll(ended), "status: exited (code 0)");
    EXPECT_FALSE(remember(run(start_, R"({"command":"true"})").output, kOwnSession).empty());
}

// What the racing starts share; each start adds its answer.
struct RacingStarts {
    BashStartTool* tool = nullptr;
    std::filesystem::path working_dir;
    std::string arguments;
    // Guards `answers`, which coroutines on both worker threads append to.
    std::mutex lock;
    std::vector<std::string> answers;
    // Must equal the number of coroutines the test spawns: with fewer of them the wait would not
    // end.
    std::latch done{100};
};

// Takes a pointer to an object on the test's stack, which is valid because the test waits for the
// latch before it leaves. The context lives in the coroutine frame, so it survives the suspension
// below.
async::Task<void> start_one(RacingStarts* racing) {
    kernel::ToolContext context{racing->working_dir, nullptr, async::CancelToken()};
    context.session = kOwnSession;
    auto starting = racing->tool->execute(racing->arguments, context);
    kernel::ToolResult answer = co_await std::move(starting);
    {
        // The inner scope releases the mutex before the count goes down. After the last count the
        // test may go on and destroy the mutex, so nothing of `racing` is touched later.
        std::lock_guard hold(racing->lock);
        racing->answers.push_back(answer.output);
    }
    racing->done.count_down();
}

TEST_F(JobLimit, RacingStartsNeverRegisterMoreThanTheLimit) {
    // Jobs already registered use up part of the limit, so the expected number of starts is the
    // limit less these.
    const std::size_t before = registered();
    RacingStarts racing;
    racing.tool = &start_;
    racing.working_dir = tree_.path();
    racing.arguments = nlohmann::json{{"command", quorvel::testing::sleeper(60)}}.dump();
    for (int i = 0; i < 100; ++i) runtime_.spawn(start_one(&racing));
    racing.done.wait();

    std::size_t started = 0;
    // Read without the lock, since the latch has shown that all writers are done. Noting the ids
    // here, on the test's thread, also keeps `started_` free of concurrent access.
    for (const std::string& answer : racing.answers) {
        if (!remember(answer, kOwnSession).empty()) {
            ++started;
        } else {
            // The started jobs are all still running, so a refusal has no uncollected ones to
            // name.
            EXPECT_EQ(answer, limit_text("")) << answer;
        }
    }
    // With an empty registry and the limit of 64, exactly 64 of the 100 starts succeed and 36 are
    // refused; fewer would mean that a place was lost in the race.
    EXPECT_EQ(started, bash_jobs::kJobLimit - before);
    EXPECT_EQ(registered(), bash_jobs::kJobLimit);
}

}  // namespace
}  // namespace quorvel::capabilities::tools
