// Follow-ups through the runtime's handle over a scripted engine: the command's forms and checks,
// the history through the host's dispatcher, and the launch when the follow-up's turn ends, in
// the same conversation or as a one-shot task handed to a recording dispatcher.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <utility>

#include <nlohmann/json.hpp>

#include "coding/runtime/automation_dispatcher.hpp"
#include "coding/runtime/follow_up.hpp"
#include "coding/runtime/json_answer.hpp"
#include "support/git_repo.hpp"
#include "support/scripted_runtime.hpp"

namespace quorvel::coding::runtime {
namespace {

using quorvel::testing::ScriptedRuntime;
using quorvel::testing::ScriptedRuntimeOptions;
using nlohmann::ordered_json;
namespace fe = harness::frontend;
namespace fs = std::filesystem;

// These tags must stay in step with the event types that `through_turn_end` takes out with
// `std::get` after comparing them; a wrong number would pick the wrong alternative.
constexpr std::uint8_t kFollowUpTurnEndedTag = 10;
constexpr std::uint8_t kFollowUpNoticeTag = 34;

// Records every dispatch and answers from its queue (an empty object when the queue is empty).
class RecordingDispatcher final : public AutomationDispatcher {
public:
    // The payload is kept as dumped text, so tests can compare it byte for byte, key order
    // included.
    struct Call {
        std::string operation;
        std::string payload;
        fs::path working_dir;
    };
    Answer dispatch(std::string_view operation, const ordered_json& payload, const fs::path& working_dir,
                    const async::CancelToken&) override {
        std::lock_guard lock(mutex_);
        // The call is recorded before the possible throw, so a dispatch that fails still shows up
        // in `calls()`.
        calls_.push_back({std::string(operation), payload.dump(), working_dir});
        // The exchange clears the flag as it reads it, so one `throw_next()` makes one dispatch
        // fail. Queued answers stay in place for later calls.
        if (std::exchange(throw_next_, false)) throw std::runtime_error("schedule store is locked");
        if (answers_.empty()) return ordered_json::object();
        // Answers leave in the order they were pushed. An answer is either JSON or a plain string,
        // and the runtime treats the string as the scheduler's refusal.
        Answer next = std::move(answers_.front());
        answers_.erase(answers_.begin());
        return next;
    }
    void push(Answer answer) {
        std::lock_guard lock(mutex_);
        answers_.push_back(std::move(answer));
    }
    void throw_next() {
        std::lock_guard lock(mutex_);
        throw_next_ = true;
    }
    // Returns a copy made under the lock, so a test can walk through it while the runtime may
    // still be dispatching.
    std::vector<Call> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<Call> calls_;
    std::vector<Answer> answers_;
    bool throw_next_ = false;
};

// What `jq -c FILTER` prints for `json`.
std::string follow_up_jq(const std::string& filter, const std::string& json, const fs::path& scratch) {
    const fs::path input = scratch / "payload.json";
    // The temporary stream closes at the end of this statement, which writes the file out before
    // jq opens it.
    std::ofstream(input) << json;
    // Reading the payload from a file avoids quoting it for the shell. The filter and the path do
    // stand in single quotes, so neither may contain one.
    const std::string command = "jq -c '" + filter + "' < '" + input.string() + "'";
    std::string out;
    // A pipe that cannot be opened leaves the result empty. Trailing newlines are cut afterwards,
    // so callers compare just the JSON that jq printed.
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
        ::pclose(pipe);
    }
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

// The defaults describe a runtime in which every form of the command can work; a test switches off
// the one thing it wants to see missing.
struct FollowUpSetup {
    bool with_session = true;
    bool with_dispatcher = true;
    bool quiesced = false;
};

class FollowUp : public ::testing::Test {
protected:
    // The order of these members matters: `work` is built from `scratch`, and destruction runs
    // backwards, so the runtime is gone before the recorder and the directory are.
    quorvel::testing::ScratchDir scratch;
    fs::path work = scratch / "work";
    std::shared_ptr<RecordingDispatcher> dispatcher = std::make_shared<RecordingDispatcher>();
    // Optional so that one test can reset it and call `start` again with another setup.
    std::optional<ScriptedRuntime> runtime;

    void start(FollowUpSetup setup = {}) {
        fs::create_directories(work);
        ScriptedRuntimeOptions options;
        // The recorder is read through `this` when the callback runs, so a test that replaces
        // `dispatcher` between two starts gives the new one to the second runtime.
        options.prepare = [this, setup](RuntimeState& state) {
            if (setup.with_session) state.parts->session.session_id = "s1";
            if (setup.with_dispatcher) state.automation_dispatcher = dispatcher;
            state.quiesced = setup.quiesced;
            state.config.settings.working_dir = work;
            config::ResolvedModel model;
            // This is the model a new-session description receives when it names none.
            model.selection = "deepseek/chat";
            state.config.settings.model = model;
        };
        runtime.emplace(std::move(options));
        // Every message starts an engine turn; every snapshot command gets an empty conversation.
        runtime->script->react = [turns = 0](const EngineCommand& command, quorvel::testing::EngineScript& script) mutable {
            if (std::holds_alternative<fe::Prompt>(command) || std::holds_alternative<fe::NamedInput>(command)) {
                // The counter belongs to the callback and begins at zero with each `start`, so the
                // first message opens engine turn 1 and an automatic follow-up after it opens
                // engine turn 2.
                script.push(fe::TurnStarted{static_cast<std::uint64_t>(++turns)});
            } else if (std::holds_alternative<fe::Transcript>(command)) {
                script.push(fe::TranscriptSnapshot{});
            }
        };
    }

    // Sends the command with the runtime's current generation and no session unless the test gives
    // others, which is how the admission checks are reached.
    RuntimeAnswer<Shared<JsonAnswer>> follow_up(std::string text, std::optional<std::string> session = std::nullopt,
                                                std::optional<std::uint64_t> generation = std::nullopt) {
        const std::uint64_t g = generation.value_or(runtime->generation());
        auto answer = runtime->ask<Shared<JsonAnswer>>([&](Reply<Shared<JsonAnswer>> reply) {
            return command::FollowUp{g, session, text, std::move(reply)};
        });
        // A missing reply becomes an ordinary error, so callers have one kind of failure to
        // handle.
        if (!answer) return RuntimeError::cancelled();
        return std::move(*answer);
    }
    // For commands that should succeed. A refusal is reported with its text and gives a null JSON
    // value, so the test continues. The streamed message is evaluated only on failure, so
    // `error()` is not read from a good answer.
    ordered_json state_of(std::string text) {
        auto answer = follow_up(std::move(text));
        EXPECT_TRUE(answer) << answer.error().display();
        return answer ? (*answer)->value.get() : ordered_json();
    }
    // The counterpart of `state_of`: an unexpected success is reported with the stored state and
    // gives an empty string.
    std::string refusal(std::string text) {
        auto answer = follow_up(std::move(text));
        EXPECT_FALSE(answer) << (answer ? (*answer)->value->dump() : "");
        return answer ? std::string() : answer.error().display();
    }

    // Without an origin the message counts as the person's own; with one it is named input, which
    // does not set off a waiting follow-up.
    void deliver(std::string text, std::optional<std::string> origin = std::nullopt) {
        auto receipt = runtime->ask<DeliverReceipt>([&](auto reply) {
            return command::Deliver{runtime->generation(), std::nullopt, std::nullopt, std::nullopt, origin,
                                    std::nullopt, text, {}, std::move(reply)};
        });
        // The outer value tells whether a reply came at all, the inner one whether the message was
        // accepted; the failure text keeps the two apart.
        ASSERT_TRUE(receipt && *receipt) << (receipt && !*receipt ? receipt->error().display() : "no answer");
    }
    // Ends the engine turn once the runtime has sent `commands` engine commands.
    void finish_turn(std::size_t commands, kernel::StopReason stop = kernel::StopReason::Stopped) {
        // The count runs from `start` and includes snapshot commands. After one message it is 1,
        // the snapshot at the turn's end makes it 2 and a follow-up's message 3. Waiting first
        // keeps the finish from arriving before the turn it should end.
        ASSERT_TRUE(runtime->wait_for_engine_commands(commands));
        runtime->script->push(fe::TurnFinished{stop, 1, std::nullopt});
    }
    // The notices published up to the turn's end, and that end.
    std::pair<std::vector<std::string>, live::TurnEnded> through_turn_end() {
        std::vector<std::string> notices;
        for (auto& event : runtime->events_through(kFollowUpTurnEndedTag)) {
            // Collection stops at the first turn end, so a notice published after it would not be
            // in the list.
            if (live_event_tag(event) == kFollowUpNoticeTag) notices.push_back(std::get<live::Notice>(event).text);
            if (live_event_tag(event) == kFollowUpTurnEndedTag) return {notices, std::get<live::TurnEnded>(event)};
        }
        // Reached only if the events hold no turn end; the test is marked as failed and goes on
        // with an empty one.
        ADD_FAILURE() << "no turn end";
        return {notices, {}};
    }
};

// The full state when no follow-up is stored. `ordered_json` keeps object members in sequence, so
// comparing with it checks the key order as well.
const ordered_json kNothingPending =
    ordered_json::parse(R"({"prompt":null,"current_task":false,"new_session":null,"execution_id":null})");

TEST_F(FollowUp, CommandFormsAndChecks) {
    start();
    const fs::path file = work / "notes.txt";
    std::ofstream(file) << "x";
    // One byte over the limit, so that the refusal tests the boundary itself.
    const std::string big_context(follow_up::kMaxContextBytes + 1, 'c');
    struct Case {
        std::string text;
        std::optional<std::string> refused;  // else the stored prompt
        std::string prompt = {};
    };
    // One whitespace character after the verb is the separator and the rest belongs to the prompt:
    // three spaces after `set` leave two in front of `run it`. So `set` with one space has no
    // prompt and answers the usage, while five spaces leave a blank prompt and answer the size
    // error. The oversized context with a relative cwd shows that the context is checked before
    // the directory. A blank model is refused, not replaced by the runtime's model.
    const std::vector<Case> cases = {
        {"set", std::string(follow_up::kUsage)},
        {"set ", std::string(follow_up::kUsage)},
        {"SET run the tests", std::string(follow_up::kUsage)},
        {"historyx", std::string(follow_up::kUsage)},
        {"newer {}", std::string(follow_up::kUsage)},
        {"set   run it", std::nullopt, "  run it"},
        {"  set\trun it ", std::nullopt, "run it "},
        {"set " + std::string(follow_up::kMaxPromptBytes, 'p'), std::nullopt, std::string(follow_up::kMaxPromptBytes, 'p')},
        {"set " + std::string(follow_up::kMaxPromptBytes + 1, 'p'), std::string(follow_up::kPromptSize)},
        {"set     ", std::string(follow_up::kPromptSize)},
        {R"(new {"prompt":"p","extra":1})",
         "unknown field `extra`, expected one of `prompt`, `cwd`, `model`, `permission_mode`, `context`"},
        {R"(new {"cwd":"/"})", "missing field `prompt`"},
        {R"(new {"prompt":"  "})", std::string(follow_up::kPromptSize)},
        {R"(new {"prompt":"p","permission_mode":"auto"})", std::string(follow_up::kModeRefused)},
        {R"(new {"prompt":"p","cwd":"relative","context":")" + big_context + "\"}", std::string(follow_up::kContextSize)},
        {R"(new {"prompt":"p","cwd":"relative"})", std::string(follow_up::kCwdNotDirectory)},
        {R"(new {"prompt":"p","cwd":")" + file.string() + "\"}", std::string(follow_up::kCwdNotDirectory)},
        {R"(new {"prompt":"p","model":" "})", std::string(follow_up::kNoModel)},
    };
    // The cases share one runtime and run in order. The last one accepted is the prompt of exactly
    // the maximum size, which is what `show` must still return after the refusals that follow it.
    for (const Case& c : cases) {
        auto answer = follow_up(c.text);
        if (c.refused) {
            // An acceptance where a refusal was expected appears as `stored` in the comparison.
            // Cutting the text to 80 bytes keeps the very long prompts out of the failure output.
            EXPECT_EQ(answer ? "stored" : answer.error().display(), *c.refused) << c.text.substr(0, 80);
        } else {
            ASSERT_TRUE(answer) << c.text.substr(0, 80) << ": " << answer.error().display();
            EXPECT_EQ((*answer)->value->at("prompt"), c.prompt) << c.text.substr(0, 80);
        }
    }
    // A refusal leaves the earlier follow-up in place; clear drops it; show and "" answer the state.
    EXPECT_EQ(state_of("show")["prompt"], std::string(follow_up::kMaxPromptBytes, 'p'));
    EXPECT_EQ(state_of("clear"), kNothingPending);
    EXPECT_EQ(state_of(""), kNothingPending);
    EXPECT_EQ(state_of("  show "), kNothingPending);
}

TEST_F(FollowUp, ANewSessionDescriptionIsCompletedFromTheRuntime) {
    start();
    // The directory must exist, because the second description reaches `work` by going into it and
    // back through `..`.
    fs::create_directories(work / "sub");
    const ordered_json minimal = state_of(R"(new {"prompt":"write the docs"})");
    EXPECT_EQ(minimal["prompt"], "write the docs");
    EXPECT_EQ(minimal["current_task"], false);
    const std::string id = minimal["execution_id"];
    // The fixed 4 and the set `[89ab]` are the version and variant digits of a random UUID.
    EXPECT_TRUE(std::regex_match(id, std::regex("followup-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
        << id;
    // Only the prompt was given: the directory comes from the settings in canonical form, the
    // model from the settings too, the mode falls back to `plan` and the context stays null.
    // Comparing dumps also fixes the key order.
    EXPECT_EQ(minimal["new_session"].dump(),
              ordered_json({{"prompt", "write the docs"}, {"cwd", fs::canonical(work).string()}, {"model", "deepseek/chat"},
                            {"permission_mode", "plan"}, {"context", nullptr}})
                  .dump());

    // The array form, a path through "..", and a second id that differs.
    const std::string dotted = (work / "sub" / "..").string();
    // The array gives the values by position: prompt, cwd, model, mode, context. The context has
    // exactly the maximum size and must pass, the other side of the boundary refused in the
    // previous test.
    const ordered_json listed =
        state_of(R"(new ["again",")" + dotted + R"(","m2","accept_edits",")" + std::string(follow_up::kMaxContextBytes, 'c') + "\"]");
    EXPECT_EQ(listed["new_session"]["cwd"], fs::canonical(work).string());
    EXPECT_EQ(listed["new_session"]["model"], "m2");
    EXPECT_EQ(listed["new_session"]["permission_mode"], "accept_edits");
    EXPECT_NE(listed["execution_id"], id);
}

TEST_F(FollowUp, AdmissionComesBeforeTheCommandText) {
    start();
    // A generation that is not the current one is answered with busy, although `show` itself is
    // valid.
    EXPECT_EQ(follow_up("show", std::nullopt, runtime->generation() + 1).error(), RuntimeError::busy());
    // The runtime's session is `s1`. Naming another one is refused; naming the same one, or none,
    // is accepted.
    EXPECT_EQ(follow_up("show", "s2").error(), RuntimeError::command_refused(std::string(follow_up::kOtherSession)));
    EXPECT_TRUE(follow_up("show", "s1"));

    ScriptedRuntimeOptions bare;
    // Without its parts the runtime cannot answer even `show`, which needs no session or
    // dispatcher otherwise.
    bare.prepare = [](RuntimeState& state) { state.parts.reset(); };
    ScriptedRuntime without_context(std::move(bare));
    auto unavailable = without_context.ask<Shared<JsonAnswer>>([&](Reply<Shared<JsonAnswer>> reply) {
        return command::FollowUp{without_context.generation(), std::nullopt, "show", std::move(reply)};
    });
    ASSERT_TRUE(unavailable);
    EXPECT_EQ(unavailable->error(), RuntimeError::unavailable());
}

TEST_F(FollowUp, WithoutSessionOrAvailableTaskOnlyValidDescriptionsReachTheLastChecks) {
    start({.with_session = false});
    // The mode is refused before the missing session is noticed; the valid description on the next
    // line gets as far as the session check.
    EXPECT_EQ(refusal(R"(new {"prompt":"p","permission_mode":"auto"})"), follow_up::kModeRefused);
    EXPECT_EQ(refusal(R"(new {"prompt":"p"})"), follow_up::kNeedsSessionAndHost);
    EXPECT_TRUE(follow_up("history"));  // history needs no session: the dispatcher answers
    // A follow-up for the same conversation can be stored without a session; only a new-session
    // description needs one.
    EXPECT_EQ(state_of("set fine")["prompt"], "fine");

    runtime.reset();
    start({.quiesced = true});
    // A quiesced runtime takes no new follow-up but still reports its state.
    EXPECT_EQ(refusal("set run it"), follow_up::kNotAvailable);
    EXPECT_EQ(state_of("show"), kNothingPending);
}

TEST_F(FollowUp, HistoryGoesThroughTheDispatcher) {
    start();
    dispatcher->push(ordered_json::parse(R"({"runs":[1]})"));
    // The scheduler's JSON is indented by two spaces and placed as text in `prompt`. The answer
    // has just these two keys, unlike the state that `show` returns.
    EXPECT_EQ(state_of("history").dump(), R"({"prompt":"{\n  \"runs\": [\n    1\n  ]\n}","current_task":false})");
    dispatcher->push(std::string("no such follow-up"));
    // Spaces around the id are dropped before dispatch, as the recorded payload below confirms.
    // With no id the payload carries null.
    EXPECT_EQ(refusal("history   abc  "), "no such follow-up");
    const auto calls = dispatcher->calls();
    ASSERT_EQ(calls.size(), 2U);
    EXPECT_EQ(calls[0].operation, "follow_up_history");
    EXPECT_EQ(calls[0].payload, R"({"id":null})");
    EXPECT_EQ(calls[1].payload, R"({"id":"abc"})");
    EXPECT_EQ(calls[0].working_dir, work);
    EXPECT_EQ(state_of("show"), kNothingPending) << "history leaves the pending follow-up alone";

    // A scheduler that throws is refused with its text; the runtime goes on serving.
    dispatcher->throw_next();
    // The exception's text is passed on behind a prefix, and the `show` after it proves the
    // runtime still answers.
    EXPECT_EQ(refusal("history"), "follow-up dispatcher failed: schedule store is locked");
    EXPECT_EQ(state_of("show"), kNothingPending);

    runtime.reset();
    start({.with_dispatcher = false});
    EXPECT_EQ(refusal("history"), follow_up::kNoHistory);
}

TEST_F(FollowUp, AFollowUpSetDuringATurnRunsInTheSameTaskAfterIt) {
    start();
    deliver("work");
    // Set while a turn is running, the follow-up belongs to that turn at once, hence
    // `current_task` is true.
    EXPECT_EQ(state_of("set now run the tests")["current_task"], true);
    finish_turn(1);
    finish_turn(3);  // the snapshot command, then the follow-up's message
    auto [notices, ended] = through_turn_end();
    EXPECT_EQ(notices, std::vector<std::string>{follow_up::automatic_text("now run the tests")});
    EXPECT_EQ(ended.turn, 1U);
    EXPECT_EQ(ended.code, 0);
    const auto commands = runtime->script->commands();
    // The four commands are the person's message, a snapshot, the follow-up's message and a second
    // snapshot, which puts the follow-up at index 2.
    ASSERT_EQ(commands.size(), 4U);
    ASSERT_TRUE(std::holds_alternative<fe::Prompt>(commands[2]));
    // Written out in full instead of calling `automatic_text`, so a change to the header line seen
    // by the agent is noticed.
    EXPECT_EQ(std::get<fe::Prompt>(commands[2]).text,
              "[Automatic follow-up / 自动后续任务 — user preset]\nnow run the tests");
    EXPECT_EQ(state_of("show"), kNothingPending);
}

TEST_F(FollowUp, AFollowUpSetWhileIdleWaitsForTheNextTurnThePersonStarts) {
    start();
    EXPECT_EQ(state_of("set check the build")["current_task"], false);
    // A turn that named input started does not take it.
    deliver("scheduled poke", "scheduler");
    finish_turn(1);
    auto [quiet, first] = through_turn_end();
    EXPECT_TRUE(quiet.empty());
    EXPECT_EQ(state_of("show")["prompt"], "check the build");
    deliver("work");
    // The person's message ties the waiting follow-up to its turn, so the flag changes from false
    // to true.
    EXPECT_EQ(state_of("show")["current_task"], true);
    // The named input and its snapshot were commands 1 and 2, so this message is command 3, its
    // snapshot 4 and the follow-up's message 5.
    finish_turn(3);
    finish_turn(5);
    auto [notices, ended] = through_turn_end();
    EXPECT_EQ(notices, std::vector<std::string>{follow_up::automatic_text("check the build")});
    EXPECT_EQ(ended.turn, 2U);
}

TEST_F(FollowUp, SkippedOrWithdrawnFollowUpsAreGone) {
    struct Case {
        kernel::StopReason stop;
        std::uint8_t code;
    };
    // A turn that stops for either reason drops the follow-up with a notice. The turn's own code,
    // 1 or 5, still reports why it stopped.
    for (const Case c : {Case{kernel::StopReason::MaxRounds, 1}, Case{kernel::StopReason::ProviderError, 5}}) {
        start();
        deliver("work");
        ASSERT_TRUE(follow_up("set next step"));
        finish_turn(1, c.stop);
        auto [notices, ended] = through_turn_end();
        EXPECT_EQ(notices, std::vector<std::string>{std::string(follow_up::kSkipped)});
        EXPECT_EQ(ended.code, c.code);
        EXPECT_EQ(state_of("show"), kNothingPending);
        // The two commands are the person's message and the snapshot; a launched follow-up would
        // have been the third.
        EXPECT_EQ(runtime->script->commands().size(), 2U) << "nothing more was sent";
        runtime.reset();
    }
    // A question still open when the turn ends.
    start();
    deliver("work");
    ASSERT_TRUE(follow_up("set next step"));
    ordered_json asked{{"question", "Which database?"}, {"header", "Q"}, {"mode", "text"}, {"question_call_id", "call-1"}};
    ASSERT_TRUE(runtime->script->push(fe::Request{"request_user_input", config::OrderedJsonValue(std::move(asked)), 7}));
    // The turn stops normally here, so only the unanswered question can be the reason for the
    // skip.
    finish_turn(1);
    auto [asked_notices, asked_end] = through_turn_end();
    EXPECT_EQ(asked_notices, std::vector<std::string>{std::string(follow_up::kSkipped)});
    EXPECT_EQ(state_of("show"), kNothingPending);
    runtime.reset();

    // Input into the turn the follow-up belongs to takes priority.
    start();
    deliver("work");
    ASSERT_TRUE(follow_up("set next step"));
    deliver("also this");
    EXPECT_EQ(state_of("show"), kNothingPending);
    // The turn is still open, so the test reads the events queued so far and does not wait for a
    // turn end.
    auto events = runtime->queued_events();
    ASSERT_FALSE(events.empty());
    bool told = false;
    for (const auto& event : events)
        told = told || (live_event_tag(event) == kFollowUpNoticeTag && std::get<live::Notice>(event).text == follow_up::kCleared);
    EXPECT_TRUE(told);
}

TEST_F(FollowUp, ANewSessionFollowUpIsHandedToTheSchedulerAsAOneShotTask) {
    start();
    const std::string id = state_of(R"(new {"prompt":"update the changelog"})")["execution_id"];
    // The answer is queued before the turn finishes, because the launch is dispatched when the
    // turn ends.
    dispatcher->push(ordered_json::parse(R"({"state":"accepted"})"));
    deliver("work");
    finish_turn(1);
    auto [notices, ended] = through_turn_end();
    EXPECT_EQ(notices, std::vector<std::string>{"Follow-up / 后续任务 " + id + ": accepted"});
    EXPECT_EQ(ended.code, 0);
    EXPECT_EQ(ended.turn, 1U);

    const auto calls = dispatcher->calls();
    // Storing the description contacts no scheduler; the one dispatch is the launch.
    ASSERT_EQ(calls.size(), 1U);
    EXPECT_EQ(calls[0].operation, "follow_up_launch");
    // Checks the key order in the text actually sent. `follow_up` has no `context` key here, as
    // the description gave none.
    EXPECT_EQ(follow_up_jq("[keys_unsorted, (.task|keys_unsorted), (.task.follow_up|keys_unsorted)]", calls[0].payload,
                           scratch.path()),
              R"([["task"],["id","title","prompt","cwd","schedule","follow_up","permission_mode","notify","enabled",)"
              R"("created_at","last_run_at","last_status"],["source_session","source_turn","model"]])");
    const ordered_json task = ordered_json::parse(calls[0].payload)["task"];
    // `created_at` is compared exactly in whole seconds, so it is taken from the runtime's own
    // clock and not from the system's.
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(runtime->clock.wall_now().time_since_epoch());
    EXPECT_EQ(task.dump(),
              ordered_json({{"id", id},
                            {"title", "One-shot follow-up / 一次性后续任务"},
                            {"prompt", "[Automatic follow-up / 自动后续任务 — user preset]\nupdate the changelog"},
                            {"cwd", fs::canonical(work).string()},
                            {"schedule", {{"kind", "manual"}}},
                            {"follow_up", {{"source_session", "s1"}, {"source_turn", 1}, {"model", "deepseek/chat"}}},
                            {"permission_mode", "plan"},
                            {"notify", "off"},
                            {"enabled", true},
                            {"created_at", now.count()},
                            {"last_run_at", nullptr},
                            {"last_status", nullptr}})
                  .dump());
    EXPECT_EQ(runtime->script->commands().size(), 2U) << "no message to this session's agent";
}

TEST_F(FollowUp, TheSchedulersAnswerDecidesTheNotice) {
    struct Case {
        AutomationDispatcher::Answer answer;
        std::string tail;
        bool confirmed;
    };
    // A launch counts as confirmed when the answer has a text `state`, even `uncertain`, whose
    // error is added after a dash. A missing or numeric state is an invalid response, and a plain
    // string is shown as the reason.
    const std::vector<Case> cases = {
        {ordered_json::parse(R"({"state":"queued"})"), "queued", true},
        {ordered_json::parse(R"({"state":"uncertain","error":"launch was admitted"})"), "uncertain — launch was admitted",
         true},
        {ordered_json::parse(R"({"error":"no state"})"), "invalid follow-up admission response", false},
        {ordered_json::parse(R"({"state":7})"), "invalid follow-up admission response", false},
        {std::string("follow-up dispatcher only accepts explicit one-shot tasks"),
         "follow-up dispatcher only accepts explicit one-shot tasks", false},
    };
    for (const Case& c : cases) {
        start();
        const std::string id =
            state_of(R"(new {"prompt":"p","context":"from the review","permission_mode":"accept_edits"})")["execution_id"];
        dispatcher->push(c.answer);
        deliver("work");
        finish_turn(1);
        auto [notices, ended] = through_turn_end();
        const std::string expected =
            c.confirmed ? "Follow-up / 后续任务 " + id + ": " + c.tail
                        : "Follow-up launch not confirmed; inspect history / 后续任务启动未确认，请查看 history " + id + ": " + c.tail;
        EXPECT_EQ(notices, std::vector<std::string>{expected});
        // An unconfirmed launch is told only through the notice; the finished turn keeps its code
        // 0.
        EXPECT_EQ(ended.code, 0);
        const auto sent = ordered_json::parse(dispatcher->calls().back().payload);
        EXPECT_EQ(sent["task"]["follow_up"]["context"], "from the review");
        EXPECT_EQ(sent["task"]["permission_mode"], "accept_edits");
        runtime.reset();
        // The runtime is already gone, so the next case starts with a recorder that holds no
        // earlier calls or answers.
        dispatcher = std::make_shared<RecordingDispatcher>();
    }
}

}  // namespace
}  // namespace quorvel::coding::runtime
