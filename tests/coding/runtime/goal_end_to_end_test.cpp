// Goals and loops run by a coding runtime started as a front end starts it, with the real harness
// over the scripted model server: a goal judged unmet, continued and then met, and reported again
// after a restart; loops paced by the model and by a fixed cadence with a round limit.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/async/runtime.hpp"
#include "base/temp_dir.hpp"
#include "coding/host_rows/loop_command.hpp"
#include "coding/runtime/goal_state.hpp"
#include "coding/runtime/runtime_control.hpp"
#include "coding/runtime/runtime_task_spine.hpp"
#include "coding/runtime/start_sequence.hpp"
#include "harness/policy/policy_support.hpp"
#include "support/env_of.hpp"
#include "support/recording_clock.hpp"

namespace quorvel::coding::runtime {
namespace {

namespace goal_e2e_fs = std::filesystem;
namespace goal_e2e_sse = test_peers::chat_sse;

// Tells the evaluator's requests from the agent's. It has to match the wording of the evaluator's
// prompt: if that changes, each request counts as "agent" and the check on the order of requests
// fails.
constexpr std::string_view kGoalE2eEvaluatorMark = "You are a strict goal evaluator for an autonomous coding agent.";

// Builds a streamed reply in which the model asks for one tool and stops for it. The arguments are
// dumped to a string because the chat protocol carries them as JSON text inside the JSON, not as
// an object.
test_peers::ScriptedReply goal_e2e_call(const std::string& id, const std::string& tool, const nlohmann::json& arguments) {
    return goal_e2e_sse::reply({goal_e2e_sse::tool_fragment(0, id, tool, arguments.dump()),
                                goal_e2e_sse::finish("tool_calls"), goal_e2e_sse::done()});
}

// The text as it stands inside the JSON body, escapes and all.
bool goal_e2e_holds(const test_peers::RecordedRequest& request, std::string_view text) {
    // Dumping the text as a JSON string gives the escapes it has in the body, and the substr takes
    // off the two quotes around it. Without this a text with a line break, such as the goal
    // between its markers, would not be found, since the body holds a backslash and an n there.
    const std::string quoted = nlohmann::json(std::string(text)).dump();
    return request.body.find(quoted.substr(1, quoted.size() - 2)) != std::string::npos;
}

// "agent" or "evaluator" for each request the server got, in order.
std::vector<std::string> goal_e2e_request_kinds(const std::vector<test_peers::RecordedRequest>& requests) {
    std::vector<std::string> kinds;
    for (const auto& request : requests)
        kinds.push_back(goal_e2e_holds(request, kGoalE2eEvaluatorMark) ? "evaluator" : "agent");
    return kinds;
}

// How many of the request's user messages hold `text`: the rounds' prompts the model was given.
std::size_t loop_e2e_user_messages_holding(const test_peers::RecordedRequest& request, std::string_view text) {
    std::size_t count = 0;
    const nlohmann::json body = nlohmann::json::parse(request.body);
    for (const auto& message : body.at("messages")) {
        if (message.value("role", "") != "user") continue;
        // Dumping the content finds the text whether the content is a plain string or a list of
        // parts. It also means that a text with quotes or line breaks would have to be given in
        // escaped form. A message counts once, however often it holds the text.
        if (message.at("content").dump().find(text) != std::string::npos) ++count;
    }
    return count;
}

// A file that is missing or cannot be opened reads as an empty string, so a comparison with the
// expected content fails without a separate check.
std::string goal_e2e_read(const goal_e2e_fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A runtime over the scripted server in a fresh work folder, bound to a stored session.
class goal_e2e_Runtime : public ::testing::Test {
protected:
    // Prepares folders, settings and configuration but starts nothing. A test can therefore still
    // change the configuration and queue the model's replies before it calls start().
    void SetUp() override {
        work = scratch.path() / "work";
        home = scratch.path() / "home";
        goal_e2e_fs::create_directories(work);
        goal_e2e_fs::create_directories(home);
        // Nobody watches the run: the person's settings let the model write files.
        std::ofstream(home / "settings.json") << R"j({"permissions": {"allow": ["write_file"]}})j";

        config.settings.working_dir = work;
        config.settings.product_dirs.user_data_dir = home;
        config::ResolvedModel model;
        model.protocol = "openai";
        model.model = "m1";
        model.provider = "scripted";
        model.base_url = server.url("/v1/");
        model.api_key = config::Secret("sk-test");
        config.settings.model = model;
    }

    // Starts a runtime and keeps it in `started`. It can be called again after release(), with a
    // Resume choice, to open the stored session in a second runtime over the same folders and the
    // same server.
    void start(parts::SessionChoice session = parts::SessionChoice{parts::SessionChoice::New{}}) {
        StartOptions options;
        options.provider = ProviderRequest{true};
        // The factory puts the scripted server in the place of a real model service. It captures
        // the fixture, whose members are destroyed after `started`.
        options.provider_factory = [this](const RuntimeConfig&) -> ProviderOutcome {
            capabilities::coding::BuiltProvider built;
            built.provider = harness::testing::chat_provider(server, wire_env);
            return built;
        };
        options.request.session_choice = std::move(session);
        options.attended = false;
        options.parts_env = &parts_env;
        // The flag is read here, so a fixture that wants the recording clock has to set it before
        // start().
        if (on_recording_clock) options.clock = &recording;
        auto started_now = runtime.block_on(start_coding_runtime(config, std::move(options), spine));
        ASSERT_TRUE(started_now) << started_now.error().message();
        started.emplace(std::move(*started_now));
    }

    // After release() `started` is empty and there is nothing to close. In the other case the
    // command channel is closed here, before the members are destroyed.
    void TearDown() override {
        if (started) started->front_end.kernel_commands.close();
    }

    // Ends the runtime as a front end lets go of it, and waits until its task is over.
    void release() {
        // A release names the generation it is meant for, so the current one is read from the
        // status just before sending.
        const std::uint64_t generation = started->handle.status().generation;
        ASSERT_EQ(started->handle.commands.try_send(RuntimeCommand{command::Release{generation}}), async::TrySend::sent);
        // The wait has a limit so that a runtime that hangs fails the test instead of blocking the
        // whole run. `started` is emptied only after the task has ended, which keeps a following
        // start() from opening the session while the first runtime still works on it.
        auto joined = runtime.block_on(started->task.recv_for(std::chrono::seconds(60)));
        ASSERT_TRUE(joined) << "the runtime did not end";
        started.reset();
    }

    // Every live event up to and including the first turn end.
    std::vector<LiveEvent> events_through_turn_end() {
        std::vector<LiveEvent> events;
        for (;;) {
            auto event = runtime.block_on(started->front_end.live_events.recv_for(std::chrono::seconds(60)));
            // Both levels are tested before the event is used: the wait may give nothing at all,
            // or give a result without an event in it. Either way the failure is recorded and the
            // events collected so far are returned.
            if (!event || !*event) {
                ADD_FAILURE() << "the turn never ended";
                return events;
            }
            // Stored before it is tested, so on success the turn end is the last element. The
            // tests rely on this when they read events.back().
            events.push_back(std::move(**event));
            if (std::holds_alternative<live::TurnEnded>(events.back())) return events;
        }
    }

    // The live events already waiting, without waiting for more.
    std::vector<LiveEvent> waiting_events() {
        std::vector<LiveEvent> events;
        while (auto event = started->front_end.live_events.try_recv()) events.push_back(std::move(*event));
        return events;
    }

    // Sends the request with one half of a oneshot channel and waits on the other. The send is
    // checked with EXPECT because ASSERT cannot be used in a function that returns a value. If no
    // answer comes in time, the caller gets a cancelled error, so its own check on the answer
    // fails.
    RuntimeAnswer<std::string> goal_report() {
        auto [reply, answer] = async::make_oneshot<RuntimeAnswer<std::string>>();
        EXPECT_EQ(started->handle.commands.try_send(RuntimeCommand{command::GoalReport{std::move(reply)}}),
                  async::TrySend::sent);
        auto got = runtime.block_on(answer.recv_for(std::chrono::seconds(30)));
        if (!got) return RuntimeError::cancelled();
        return std::move(*got);
    }

    // Folds success and failure into one string with different prefixes. A test can then compare a
    // single value, and when the command fails the mismatch prints the error text.
    std::string run_loop_command(std::string argument) {
        auto loop = host_rows::loop_command(runtime_control_over(started->handle));
        harness::CommandResult result = runtime.block_on(loop->run(nullptr, std::move(argument)));
        return result ? "reply: " + *result : "error: " + result.error().to_string();
    }

    // The order of these members matters, as they are destroyed from the last to the first:
    // `started` goes before the async runtime, then the spine and the clock, and the server and
    // the folder outlast them all.
    quorvel::testing_support::TempDir scratch;
    goal_e2e_fs::path work;
    goal_e2e_fs::path home;
    test_peers::ScriptedModelServer server;
    // Built from an empty map, so no variable of the machine running the tests reaches the
    // provider.
    EnvSnapshot wire_env = EnvSnapshot::from_map({});
    // Only PATH is passed on, with a plain default when it is not set. Building a string from the
    // null that getenv then returns would be undefined.
    EnvSnapshot parts_env = test_support::env_of({{"PATH", std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"}});
    RuntimeConfig config;
    // Its sleeps return at once: a loop's wait of minutes passes without waiting. It outlives the
    // runtime's threads, which read it until they stop.
    quorvel::testing::RecordingClock recording{/*sleeps_advance=*/true};
    bool on_recording_clock = false;
    CodingRuntimeSpine spine;
    async::Runtime runtime{async::RuntimeOptions{2}};
    // Empty before start() and after release(). The helpers that use it do not check, so they may
    // be called only in between.
    std::optional<StartedRuntime> started;
};

// Goal events that carry no progress are left out, so the last element is the latest state that
// was really reported.
std::vector<GoalProgress> goal_e2e_progress(const std::vector<LiveEvent>& events) {
    std::vector<GoalProgress> found;
    for (const LiveEvent& event : events) {
        if (const auto* goal = std::get_if<live::GoalProgressChanged>(&event); goal && goal->progress)
            found.push_back(*goal->progress);
    }
    return found;
}

std::vector<live::LoopProgress> loop_e2e_progress(const std::vector<LiveEvent>& events) {
    std::vector<live::LoopProgress> found;
    for (const LiveEvent& event : events) {
        if (const auto* loop = std::get_if<live::LoopProgress>(&event)) found.push_back(*loop);
    }
    return found;
}

// count_if gives a signed number; the cast lets the tests compare it with unsigned literals
// without a warning.
std::size_t goal_e2e_turn_ends(const std::vector<LiveEvent>& events) {
    return static_cast<std::size_t>(std::count_if(events.begin(), events.end(), [](const LiveEvent& event) {
        return std::holds_alternative<live::TurnEnded>(event);
    }));
}

// Leaves on_recording_clock false, so the goal runs on the runtime's own clock.
class GoalEndToEnd : public goal_e2e_Runtime {};

// The replies are queued in the order in which the runtime must ask for them: a tool call, the
// text that ends the first round, a negative verdict, the text of the continuation round, a
// positive verdict. A request too many or in another order would get the wrong reply. The second
// half restarts the runtime on the same session and expects the same report and no new work.
TEST_F(GoalEndToEnd, AnUnmetVerdictRunsAContinuationRoundAndTheMetGoalIsReportedAfterARestart) {
    const std::string condition = "create done.txt containing ok";
    server.push(goal_e2e_call("c1", "write_file", {{"file_path", "done.txt"}, {"content", "ok\n"}}));
    server.push(harness::testing::chat_text("created done.txt"));
    server.push(harness::testing::chat_text("Verdict: no - the file content is unchecked"));
    // The only reply here that spells out its token usage. The report's total of 120 is 100 + 20;
    // the 5 is not added on top.
    server.push(goal_e2e_sse::reply({goal_e2e_sse::content("done.txt holds ok"), goal_e2e_sse::finish("stop"),
                                     goal_e2e_sse::usage(100, 20, 5), goal_e2e_sse::done()}));
    server.push(harness::testing::chat_text("Verdict: yes - done.txt exists with ok"));
    start();

    auto [reply, answer] = async::make_oneshot<RuntimeAnswer<void>>();
    auto self = std::make_shared<RuntimeCommandSender>(started->handle.commands);
    ASSERT_EQ(started->handle.commands.try_send(RuntimeCommand{command::StartGoal{
                  started->handle.status().generation, self, condition, {}, std::move(reply)}}),
              async::TrySend::sent);
    // This answer says only whether the goal was taken on. How it goes is followed through the
    // live events.
    auto goal_started = runtime.block_on(answer.recv_for(std::chrono::seconds(30)));
    ASSERT_TRUE(goal_started && *goal_started) << "the goal was not started";

    const std::vector<LiveEvent> events = events_through_turn_end();
    const auto requests = server.requests();
    EXPECT_EQ(goal_e2e_request_kinds(requests),
              (std::vector<std::string>{"agent", "agent", "evaluator", "agent", "evaluator"}));
    // Stops the test here if requests are missing, since entries up to index 3 are read below.
    ASSERT_GE(requests.size(), 4U);
    EXPECT_TRUE(goal_e2e_holds(requests[0], condition)) << "the condition is the first round's input";
    EXPECT_TRUE(goal_e2e_holds(requests[2], "<<<GOAL>>>\n" + condition + "\n<<<END_GOAL>>>")) << requests[2].body;
    // What follows "Verdict: no - " in the evaluator's reply comes back as the reason at the head
    // of the next prompt, so the agent is told what was lacking.
    EXPECT_TRUE(goal_e2e_holds(requests[3], "Goal not yet met: the file content is unchecked\n\nKeep working toward "
                                            "this goal autonomously."))
        << requests[3].body;

    const std::vector<GoalProgress> goals = goal_e2e_progress(events);
    ASSERT_FALSE(goals.empty());
    const GoalProgress& last = goals.back();
    EXPECT_EQ(last.phase, GoalPhase::Satisfied);
    EXPECT_EQ(last.terminal, GoalOutcome::Met);
    EXPECT_FALSE(last.active);
    EXPECT_EQ(last.last_reason, std::optional<std::string>("done.txt exists with ok"));
    // The first round is not counted. The agent worked twice, before and after the negative
    // verdict, and the count is 1.
    EXPECT_EQ(last.round, 1U) << "one continuation round";
    ASSERT_TRUE(std::holds_alternative<live::TurnEnded>(events.back()));
    const auto& ended = std::get<live::TurnEnded>(events.back());
    EXPECT_FALSE(ended.failure);
    EXPECT_EQ(ended.code, static_cast<std::uint8_t>(kernel::StopReason::Stopped));
    // The model is scripted but the tool is not: the file has to be on disk with the exact bytes
    // of the call's arguments.
    EXPECT_EQ(goal_e2e_read(work / "done.txt"), "ok\n");

    const RuntimeAnswer<std::string> before = goal_report();  // also a barrier: later events are queued by now
    ASSERT_TRUE(before) << before.error().display();
    EXPECT_EQ(goal_e2e_turn_ends(waiting_events()), 0U) << "the turn's end is published once";

    // Copied out now, because release() empties `started` and the new runtime needs the id to find
    // the session.
    const std::string session_id = started->handle.live_view->lock()->session_id;
    ASSERT_FALSE(session_id.empty());
    release();
    start(parts::SessionChoice{parts::SessionChoice::Resume{session_id}});
    const RuntimeAnswer<std::string> report = goal_report();
    ASSERT_TRUE(report) << report.error().display();
    // The seconds come from the last live event of the first run, so the second runtime must
    // report the stored time and not one measured anew.
    const std::string head = "目标：create done.txt containing ok\n\n状态：Satisfied\n\n回合：1/300 · 累计经过 " +
                             std::to_string(last.elapsed_secs) + " 秒\n";
    EXPECT_EQ(report->rfind(head, 0), 0U) << *report;
    // One tool call from the first round, and two evaluations, one for each verdict.
    EXPECT_NE(report->find("\n工具调用：1 · tokens：120\n主任务恢复：0 次 · 评估：2 次 · 已观测等待："), std::string::npos)
        << *report;
    EXPECT_NE(report->find("\n原因：done.txt exists with ok\n"), std::string::npos) << *report;
    EXPECT_EQ(*report, *before) << "what the runtime reported before the restart";
    EXPECT_EQ(goal_e2e_turn_ends(waiting_events()), 0U) << "a met goal does not run again";
    // No request was added since the count taken before the restart, so resuming a met goal asks
    // neither the agent nor the evaluator.
    EXPECT_EQ(server.requests().size(), requests.size());
}

// Runs loops on the recording clock, so a wait of two minutes costs no time and can still be
// checked afterwards. The flag is set after the base SetUp and before a test calls start(), which
// reads it.
class LoopEndToEnd : public goal_e2e_Runtime {
protected:
    void SetUp() override {
        goal_e2e_Runtime::SetUp();
        on_recording_clock = true;
    }

    // The waits of a second or more that the runtime's clock was asked for.
    std::vector<std::chrono::milliseconds> round_waits() const {
        std::vector<std::chrono::milliseconds> waits;
        // Sleeps under a second are left out so that short waits inside the runtime do not mix
        // with the pauses between rounds. The order is kept.
        for (auto wait : recording.sleeps())
            if (wait >= std::chrono::seconds(1)) waits.push_back(wait);
        return waits;
    }
};

// Two requests make up the first round, the tool call and the closing text. The third is the
// scheduled round. Its reply schedules nothing more, and that is what completes the loop.
TEST_F(LoopEndToEnd, AModelPacedLoopRunsTheScheduledRoundThenCompletes) {
    server.push(goal_e2e_call("w1", "schedule_wakeup",
                              {{"delay_seconds", 120}, {"reason", "check again"}, {"prompt", "check the build"}}));
    server.push(harness::testing::chat_text("scheduled the next check"));
    server.push(harness::testing::chat_text("the build is green"));
    start();
    EXPECT_EQ(run_loop_command("watch the build"), "reply: 每轮都做:watch the build");

    const std::vector<LiveEvent> events = events_through_turn_end();
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3U);
    EXPECT_EQ(loop_e2e_user_messages_holding(requests[0], "watch the build"), 1U);
    EXPECT_TRUE(goal_e2e_holds(requests[1], "Will resume in 120s: check again")) << requests[1].body;
    // By now the prompt has been given as an argument of the tool call, but that is no user
    // message. It must not be put to the model as one before the wait is over.
    EXPECT_EQ(loop_e2e_user_messages_holding(requests[1], "check the build"), 0U);
    EXPECT_EQ(loop_e2e_user_messages_holding(requests[2], "check the build"), 1U) << "the scheduled round's prompt";
    // The delay that the model asked for is the one wait on the list; after the second round the
    // loop ends without another.
    EXPECT_EQ(round_waits(), (std::vector<std::chrono::milliseconds>{std::chrono::seconds(120)}));

    const std::vector<live::LoopProgress> loops = loop_e2e_progress(events);
    ASSERT_FALSE(loops.empty());
    EXPECT_EQ(loops.back().lines, (std::vector<std::string>{"completed"}));
    EXPECT_EQ(loops.back().active, 0);
    // Only the scheduled round counts, not the one that opened the loop.
    EXPECT_EQ(loops.back().rounds, 1U);
    EXPECT_EQ(std::get<live::TurnEnded>(events.back()).code, static_cast<std::uint8_t>(kernel::StopReason::Stopped));
    // Both rounds are published as one turn, so a listener sees a single end when the loop is
    // over.
    EXPECT_EQ(goal_e2e_turn_ends(events), 1U) << "the rounds are one run";
}

TEST_F(LoopEndToEnd, AFixedCadenceLoopStopsAtItsRoundLimit) {
    // Has to be set before start(), which takes the configuration.
    config.settings.loop_max_rounds = 2;
    // The first round and the two that the limit counts; a fourth reply would be a round too many.
    for (const char* text : {"round one", "round two", "round three", "round four"})
        server.push(harness::testing::chat_text(text));
    start();
    EXPECT_EQ(run_loop_command("30s check the status"), "reply: 每 30 秒 做一次:check the status");

    const std::vector<LiveEvent> events = events_through_turn_end();
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3U);
    // Each request carries the conversation so far, and each round adds the prompt again: one copy
    // in the first request, two in the second, three in the third.
    for (std::size_t i = 0; i < requests.size(); ++i)
        EXPECT_EQ(loop_e2e_user_messages_holding(requests[i], "check the status"), i + 1) << "round " << i + 1;
    // Three waits for three rounds: the limit is noticed after the pause, when the next round
    // would begin, so the last wait has no round behind it. The round parentheses make a vector of
    // three equal values.
    EXPECT_EQ(round_waits(), (std::vector<std::chrono::milliseconds>(3, std::chrono::seconds(30))))
        << "a wait after every round, the last one finding the limit";

    const std::vector<live::LoopProgress> loops = loop_e2e_progress(events);
    ASSERT_FALSE(loops.empty());
    EXPECT_EQ(loops.back().lines, (std::vector<std::string>{"round limit"}));
    EXPECT_EQ(loops.back().active, 0);
    // Three requests but two rounds, as the opening round is free. With a limit of 2 the loop thus
    // runs three times in all.
    EXPECT_EQ(loops.back().rounds, 2U);
    // A loop cut off by its limit ends with a code of its own, so it can be told from the
    // model-paced loop above, which ends with Stopped.
    EXPECT_EQ(std::get<live::TurnEnded>(events.back()).code, static_cast<std::uint8_t>(kernel::StopReason::MaxRounds));
    EXPECT_EQ(goal_e2e_turn_ends(events), 1U);
}

}  // namespace
}  // namespace quorvel::coding::runtime
