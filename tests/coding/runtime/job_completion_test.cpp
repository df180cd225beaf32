// Background job completion notices: what the runtime does with a finished job in each state it
// can be in, and the whole path from a shell start's answer to the continuation under real bash.
#include "coding/runtime/job_completion.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "capabilities/shell/job_registry.hpp"
#include "coding/runtime/background_job_notice.hpp"
#include "coding/runtime/runtime_state.hpp"
#include "support/process_probe.hpp"
#include "support/scripted_runtime.hpp"

namespace quorvel::coding::runtime {
namespace {

namespace shell = capabilities::shell;
namespace fe = harness::frontend;

// Jobs are registered under this session and the runtime's own session carries it too. Both sides
// must match, because a job of another session gives no notice.
constexpr std::string_view kNoticeSession = "notice-session";

// An inactive goal is still present in the state. It stands for the paused goal, which is handled
// differently from having no goal at all.
GoalController notice_goal(bool active) {
    GoalController goal = goal::new_state(1, "ship it", 0, 0, Clock::MonoTime{});
    goal.active = active;
    return goal;
}

// A registered job with the given output, already ended; removed again when the test ends.
class FinishedJob {
public:
    // Output, status and the done flag are set before the record enters the registry, so whoever
    // finds the job there sees it complete. The stored exit code is 0 whatever code a test later
    // reports.
    FinishedJob(std::string id, std::string output, std::string session = std::string(kNoticeSession)) : id_(std::move(id)) {
        auto state = std::make_shared<shell::background::JobState>();
        state->output.lock()->append(output);
        shell::background::set_job_status(*state, /*killed=*/false, 0);
        state->done.store(true);
        shell::bash_jobs::ensure_registry();
        // Only the sending end of the kill channel is kept. Its receiver goes away at once, which
        // is enough for a job that has already ended.
        shell::bash_jobs::JobRecord record{"make", std::move(state),
                                           async::make_unbounded_channel<shell::background::KillRequest>().first,
                                           std::make_shared<shell::GitBashShell>(), 0, false, std::move(session)};
        shell::bash_jobs::lock_registry()->insert_or_assign(id_, std::move(record));
    }
    // The registry outlives a single test, so a record left behind would be visible to the tests
    // that follow in the same process.
    ~FinishedJob() { shell::bash_jobs::lock_registry()->erase(id_); }

private:
    std::string id_;
};

// A runtime state over a scripted engine, handled directly off the task.
struct NoticeBench {
    // The order of the members matters: script and channels are built before state, which takes
    // over the runtime half of the channels. The front-end half stays in channels, where a test
    // can read the live events.
    NoticeBench() : channels(new_runtime_channels()), state(std::move(channels.runtime), wakeup_receiver()) {
        state.engine = std::make_unique<quorvel::testing::ScriptedEngine>(script);
        state.parts.emplace();
        // Without this id the state's session would not match the one the finished jobs are
        // registered under.
        state.parts->session.session_id = std::string(kNoticeSession);
    }
    // The sending end is dropped on return, so no wakeup request can ever arrive on this receiver.
    static async::Receiver<WakeupRequest> wakeup_receiver() {
        return async::make_unbounded_channel<WakeupRequest>().second;
    }
    // Keeps only the continuation texts, in the order the engine got them. Other commands are
    // skipped, so an empty result does not mean that the engine got no command.
    std::vector<std::string> continuations() const {
        std::vector<std::string> texts;
        for (const auto& command : script->commands()) {
            if (const auto* input = std::get_if<fe::ContinuationInput>(&command)) texts.push_back(input->text);
        }
        return texts;
    }

    // Shared with the engine, so the test can read the commands and make the engine refuse them
    // after the state owns it.
    std::shared_ptr<quorvel::testing::EngineScript> script = std::make_shared<quorvel::testing::EngineScript>();
    RuntimeChannels channels;
    RuntimeState state;
};

// The expected text comes from the same function the runtime uses. These tests therefore fix where
// a notice goes and which id, code, kill flag and tail it carries, not its wording.
std::string notice_of(const std::string& id, std::string_view tail, std::optional<std::int32_t> code = 0,
                      bool killed = false) {
    return background_job::completion_notice(id, code, killed, tail);
}

TEST(JobCompletionNotice, WhereTheNoticeGoesInEachStateOfTheRuntime) {
    const std::string id = "bg-notice-1";
    FinishedJob job(id, "built\n");
    const std::string notice = notice_of(id, "built\n");
    // Submitted means sent to the engine at once, Noted means added to the pending notes, and
    // Dropped means that neither happens.
    enum class Outcome { Submitted, Noted, Dropped };
    struct Case {
        const char* name;
        std::function<void(RuntimeState&)> prepare;
        Outcome outcome;
    };
    // Each row changes one thing in an otherwise idle state. The last row sets two, to fix which
    // one wins.
    const std::vector<Case> cases = {
        {"idle", [](RuntimeState&) {}, Outcome::Submitted},
        {"an active goal", [](RuntimeState& s) { s.goal = notice_goal(true); }, Outcome::Submitted},
        {"a loop runs", [](RuntimeState& s) { s.loop.emplace().active = true; }, Outcome::Noted},
        {"a paused goal", [](RuntimeState& s) { s.goal = notice_goal(false); }, Outcome::Noted},
        {"a stop reason", [](RuntimeState& s) { s.stop_reason = "released"; }, Outcome::Dropped},
        {"a cancellation pending", [](RuntimeState& s) { s.cancellation_pending = true; }, Outcome::Dropped},
        {"a policy intervention pending",
         [](RuntimeState& s) { s.pending_intervention.emplace(); }, Outcome::Dropped},
        {"the kernel not ready", [](RuntimeState& s) { s.agent_ready = false; }, Outcome::Dropped},
        {"the runtime stopping", [](RuntimeState& s) { s.ending = true; }, Outcome::Dropped},
        {"a stop reason beside a loop",
         [](RuntimeState& s) {
             // A running loop alone would have the notice noted. With a stop reason beside it the
             // notice is dropped, so the reasons to drop come before the reasons to note.
             s.loop.emplace().active = true;
             s.stop_reason = "released";
         },
         Outcome::Dropped},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NoticeBench bench;
        // A note that is already waiting shows two things: a new notice goes behind it, and
        // submitting a notice neither sends nor clears it.
        bench.state.pending_notes = {"earlier note"};
        c.prepare(bench.state);
        on_watched_job_end(bench.state, WatchedJobEnd{id, 0, false, 0});
        const auto sent = bench.continuations();
        switch (c.outcome) {
            case Outcome::Submitted:
                EXPECT_EQ(sent, std::vector<std::string>{notice});
                EXPECT_EQ(bench.state.pending_notes, std::vector<std::string>{"earlier note"});
                break;
            case Outcome::Noted:
                EXPECT_TRUE(sent.empty());
                EXPECT_EQ(bench.state.pending_notes, (std::vector<std::string>{"earlier note", notice}));
                break;
            case Outcome::Dropped:
                EXPECT_TRUE(sent.empty());
                EXPECT_EQ(bench.state.pending_notes, std::vector<std::string>{"earlier note"});
                break;
        }
    }
}

TEST(JobCompletionNotice, TheTailIsTheLastTwoThousandCharactersOfTheDecodedOutput) {
    // 5,000 characters: 3,000 plain ones, then 2,000 of which half take two bytes.
    std::string tail;
    // 1,000 plain characters alternate with 1,000 of two bytes, 3,000 bytes for 2,000 characters.
    // A limit of 2,000 bytes would keep only 1,333 characters, so it could not pass for the right
    // one.
    for (int i = 0; i < 2000; ++i) tail += i % 2 ? "ü" : "7";
    const std::string output = std::string(3000, 'x') + tail;
    const std::string id = "bg-notice-2";
    FinishedJob job(id, output);
    NoticeBench bench;
    // The job was registered with exit code 0 but its end says 3, and the notice must say 3: the
    // code is taken from the end, not from the registry.
    on_watched_job_end(bench.state, WatchedJobEnd{id, 3, false, 0});
    EXPECT_EQ(bench.continuations(), std::vector<std::string>{notice_of(id, tail, 3)});
}

TEST(JobCompletionNotice, ATailKeptPastTheRingsCutIsReadAsTheTextItWas) {
    // More than the ring keeps, so its first kept byte falls inside a character; each row cuts at
    // another byte of it.
    struct Case {
        std::string character;
        std::size_t trail;  // plain bytes after the characters move the cut
    };
    // Characters of two, three and four bytes, with trails chosen so that the cut leaves different
    // remainders of a character at the front.
    const std::vector<Case> cases = {
        {"\xC3\xBC", 1}, {"\xE4\xB8\xAD", 0}, {"\xE4\xB8\xAD", 2},
        {"\xF0\x9F\x98\x80", 1}, {"\xF0\x9F\x98\x80", 2}, {"\xF0\x9F\x98\x80", 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.character + " then " + std::to_string(c.trail));
        // 300,000 divides by 2, 3 and 4, so the loop stops at exactly that many bytes for every
        // row. Where the cut falls then depends only on the trail and the cap.
        std::string output;
        while (output.size() < 300000) output += c.character;
        // The number of bytes the ring drops must not be a multiple of the character's size, or
        // the cut would fall between two characters. With another cap this stops the test instead
        // of letting it pass without testing a split character.
        ASSERT_NE((output.size() + c.trail - shell::background::kJobOutputCap) % c.character.size(), 0u);
        output += std::string(c.trail, 't');
        const std::string id = "bg-notice-cut";
        FinishedJob job(id, output);
        NoticeBench bench;
        on_watched_job_end(bench.state, WatchedJobEnd{id, 0, false, 0});
        std::string tail;
        // The trail counts towards the 2,000 characters: with a trail of 3, the tail is 1,997 wide
        // characters and then three plain ones.
        for (std::size_t i = c.trail; i < 2000; ++i) tail += c.character;
        tail += std::string(c.trail, 't');
        EXPECT_EQ(bench.continuations(), std::vector<std::string>{notice_of(id, tail)});
    }
}

TEST(JobCompletionNotice, AJobTheRuntimeMayNotSeeGivesNoNotice) {
    FinishedJob other("bg-notice-3", "secret\n", "someone-else");
    // One job exists but belongs to another session, the other id is not registered. Both must
    // look the same from here: nothing is sent and nothing is noted, although the runtime is idle
    // and would submit a notice.
    for (const char* id : {"bg-notice-3", "bg-notice-unknown"}) {
        SCOPED_TRACE(id);
        NoticeBench bench;
        on_watched_job_end(bench.state, WatchedJobEnd{id, 0, false, 0});
        EXPECT_TRUE(bench.continuations().empty());
        EXPECT_TRUE(bench.state.pending_notes.empty());
    }
}

TEST(JobCompletionNotice, AHeldGoalTurnContinuesWithTheNoticeAsItsNextRound) {
    const std::string id = "bg-notice-4";
    FinishedJob job(id, "ok\n");
    NoticeBench bench;
    bench.state.goal = notice_goal(true);
    // The goal's turn has ended with code 0 and is held, ready to be evaluated. The notice must
    // take the place of that evaluation.
    bench.state.goal->evaluation_ready = true;
    bench.state.held_turn.emplace();
    bench.state.active_turn = 4;
    bench.state.turn_end_code = 0;
    on_watched_job_end(bench.state, WatchedJobEnd{id, 0, false, 0});
    // Sending the notice counts as a new round, so the readiness for evaluation is taken back. The
    // held turn, its number and its end code are cleared as well, or the finished turn would still
    // seem to be there during the new round.
    EXPECT_EQ(bench.state.goal->round, 1U);
    EXPECT_FALSE(bench.state.goal->evaluation_ready);
    EXPECT_EQ(bench.continuations(), std::vector<std::string>{notice_of(id, "ok\n")});
    EXPECT_FALSE(bench.state.held_turn.has_value());
    EXPECT_FALSE(bench.state.active_turn.has_value());
    EXPECT_EQ(bench.state.turn_end_code, kNoEndCode);
    // The progress event must be the first live event. It already carries the raised round, so the
    // front end learns of the new round from it.
    auto progress = bench.channels.front_end.live_events.try_recv();
    ASSERT_TRUE(progress.has_value());
    ASSERT_TRUE(std::holds_alternative<live::GoalProgressChanged>(*progress));
    EXPECT_EQ(std::get<live::GoalProgressChanged>(*progress).progress->round, 1U);
}

TEST(JobCompletionNotice, ANoticeTheEngineRefusesLeavesTheKernelNotReadyAndTheTurnHeld) {
    const std::string id = "bg-notice-5";
    FinishedJob job(id, "");
    NoticeBench bench;
    bench.state.held_turn.emplace();
    // The refusal has to be set before the job's end is handled. The held turn may be given up
    // only once the engine has accepted the notice, so here it stays. With agent_ready false,
    // later notices are dropped, as the table above shows.
    bench.script->refuse_commands();
    on_watched_job_end(bench.state, WatchedJobEnd{id, 0, false, 0});
    EXPECT_FALSE(bench.state.agent_ready);
    EXPECT_TRUE(bench.state.held_turn.has_value());
}

// ---- the whole path under real bash ----

class JobCompletionRuntime : public ::testing::Test {
protected:
    // Without a stored session the runtime is ephemeral: its harness session has an id of its own.
    explicit JobCompletionRuntime(bool stored_session = true) {
        quorvel::testing::ScriptedRuntimeOptions options;
        // The hook gives the runtime's state the session that start uses by default. Without it
        // the runtime keeps no stored session, which is the case the derived fixture needs.
        if (stored_session)
            options.prepare = [](RuntimeState& state) { state.parts->session.session_id = std::string(kNoticeSession); };
        runtime_.emplace(std::move(options));
    }
    ~JobCompletionRuntime() override {
        // The lock lasts until the end of this body, so it is free again before runtime_ is
        // destroyed.
        auto registry = shell::bash_jobs::lock_registry();
        for (const auto& id : started_) registry->erase(id);
    }

    std::string start(std::string command, std::string session = std::string(kNoticeSession)) {
        auto started = runtime_->runtime.block_on(shell::bash_jobs::start_job(
            std::make_shared<shell::GitBashShell>(), shell::bash_jobs::JobLaunch{std::move(command), std::move(session)},
            {}));
        // A start that failed holds another alternative, and std::get then throws, which ends the
        // test here instead of later with a useless id.
        const std::string id = std::get<std::string>(started);
        started_.push_back(id);
        return id;
    }
    // Waits until the job has ended, so that notices come in the order their starts are reported.
    void settle(const std::string& id, std::string_view session = kNoticeSession) {
        // The assertion below leaves only this helper, not the test that called it. The finish is
        // looked up by id and session, so a foreign job has to be settled with its own session.
        auto finish = shell::background::wait_for_job_finish(id, session);
        ASSERT_TRUE(finish.has_value());
        (void)runtime_->runtime.block_on(std::move(*finish));
    }
    // The engine reports a `bash_start` call whose answer names `id`.
    void report_start(const std::string& call, const std::string& id, std::string arguments = R"({"command":"x"})",
                      bool error = false) {
        // The arguments come only with this first event and the answer only with the second. The
        // call id joins them, so each report in a test needs an id of its own.
        ASSERT_TRUE(runtime_->script->push(fe::ToolStarted{call, "bash_start", std::move(arguments)}));
        fe::ToolCallFinished finished;
        finished.call_id = call;
        // The job id reaches the runtime only through this text, so the wording matters: it is
        // where the runtime has to find the id.
        finished.output = "Started background job " + id + ". Collect output with bash_poll {\"job_id\":\"" + id + "\"}";
        finished.is_error = error;
        ASSERT_TRUE(runtime_->script->push(std::move(finished)));
    }
    std::vector<std::string> continuations() const {
        std::vector<std::string> texts;
        for (const auto& command : runtime_->script->commands()) {
            if (const auto* input = std::get_if<fe::ContinuationInput>(&command)) texts.push_back(input->text);
        }
        return texts;
    }

    // Optional because the options must be filled in before the runtime can be built.
    std::optional<quorvel::testing::ScriptedRuntime> runtime_;
    std::vector<std::string> started_;
};

TEST_F(JobCompletionRuntime, AnIdleRuntimeHandsTheEndOfAStartedJobToTheModel) {
    // The job may end before or after its start is reported. The notice must come in both cases,
    // so the test does not settle the job first.
    const std::string id = start("printf 'compiled\\n'; exit 2");
    report_start("call-1", id);
    ASSERT_TRUE(runtime_->wait_for_engine_commands(1));
    EXPECT_EQ(continuations(), std::vector<std::string>{notice_of(id, "compiled\n", 2)});
}

// Differs from its base only in that the runtime's state gets no session id.
class EphemeralJobCompletion : public JobCompletionRuntime {
protected:
    EphemeralJobCompletion() : JobCompletionRuntime(/*stored_session=*/false) {}
};

// The start answers the model, who is told to wait for this notice; a runtime that keeps no session
// must hear of the job all the same.
TEST_F(EphemeralJobCompletion, ARuntimeWithoutAStoredSessionHearsOfTheJobsItsAgentStarted) {
    // The job's session is one the runtime was never told about. With a stored session such a job
    // would be foreign and ignored, but here its notice must arrive.
    const std::string id = start("printf 'built\\n'", "harness-made-session");
    report_start("call-1", id);
    ASSERT_TRUE(runtime_->wait_for_engine_commands(1));
    EXPECT_EQ(continuations(), std::vector<std::string>{notice_of(id, "built\n")});
}

TEST_F(JobCompletionRuntime, AKilledJobIsReportedKilledWithTheCodeItEndedWith) {
    const std::string sleep = quorvel::testing::sleeper(100);
    const std::string id = start(sleep);
    report_start("call-1", id);
    // Waits for the process to show up, so that the kill meets a running command and the later
    // look for its absence proves something.
    ASSERT_FALSE(quorvel::testing::pgrep_started(sleep).empty());
    {
        // The inner scope frees the registry before the wait below. The runtime needs it to read
        // the job's output and could not finish the notice while the test held it.
        auto registry = shell::bash_jobs::lock_registry();
        ASSERT_EQ(shell::bash_jobs::find_job(*registry, id, kNoticeSession)->kill.try_send({}), async::TrySend::sent);
    }
    ASSERT_TRUE(runtime_->wait_for_engine_commands(1));
    // A killed job still carries an exit code, here 1, and the kill flag is what sets it apart
    // from a job that failed by itself.
    EXPECT_EQ(continuations(), std::vector<std::string>{notice_of(id, "", 1, /*killed=*/true)});
    EXPECT_TRUE(quorvel::testing::pgrep_gone(sleep));
}

TEST_F(JobCompletionRuntime, OnlyWatchedSuccessfulStartsOfThisSessionAreAwaited) {
    // None of these is awaited; the last start is, and its notice is the only one the model gets.
    const std::string quiet = start("true");
    const std::string failed = start("true");
    const std::string foreign = start("true", "another-session");
    const std::string watched = start("echo last");
    // All four jobs have ended before the first report. If one of the first three were awaited by
    // mistake, its notice would come ahead of the watched one and show up in the final comparison.
    for (const auto& id : {quiet, failed, watched}) settle(id);
    settle(foreign, "another-session");
    // The opt-out stands in the arguments of the call, not in the answer, so the runtime must have
    // kept them from the start event.
    report_start("call-1", quiet, R"({"command":"true","notify_on_exit":false})");
    report_start("call-2", failed, R"({"command":"true"})", /*error=*/true);
    report_start("call-3", foreign);
    report_start("call-4", watched);
    ASSERT_TRUE(runtime_->wait_for_engine_commands(1));
    EXPECT_EQ(continuations(), std::vector<std::string>{notice_of(watched, "last\n")});
}

}  // namespace
}  // namespace quorvel::coding::runtime
