// Whole headless runs over a coding runtime driven by a scripted engine: what reaches standard
// output and standard error, how permission requests are answered, and the exit codes.
#include <gtest/gtest.h>

#include <mutex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "cli/launch/headless_run.hpp"
#include "cli/launch/headless_sink.hpp"
#include "coding/runtime/runtime_task.hpp"
#include "support/scripted_runtime.hpp"

namespace quorvel::cli {
namespace {

namespace rt = coding::runtime;
namespace fe = harness::frontend;
using quorvel::testing::EngineScript;
using quorvel::testing::ScriptedRuntime;
using quorvel::testing::ScriptedRuntimeOptions;

// Stands in for the process's two output streams. Writes take the lock, but json_lines() and the
// tests read the strings without it, so read them only after run() has returned.
class CaptureSink final : public HeadlessSink {
public:
    Result<void> out(std::string_view text) override {
        std::lock_guard lock(mutex);
        // Checked before the append, so a refused write leaves stdout_text as it was. The failure
        // travels back as a Result, which is how the run learns of it.
        if (fail_out) return Error(ErrorKind::other, "writing standard output: No space left on device");
        stdout_text.append(text);
        return {};
    }
    // Returns nothing, so unlike out() it has no way to report a failed write to the run.
    void err(std::string_view text) override {
        std::lock_guard lock(mutex);
        stderr_text.append(text);
    }
    std::vector<nlohmann::json> json_lines() const {
        std::vector<nlohmann::json> lines;
        std::istringstream in(stdout_text);
        // A line that is not valid JSON makes parse() throw, so stray text on standard output
        // fails the test. The feed after the last event adds no empty entry, because getline stops
        // at the end of the input.
        for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
        return lines;
    }

    std::mutex mutex;
    // Set this before the run starts; from then on each out() call fails.
    bool fail_out = false;
    std::string stdout_text;
    std::string stderr_text;
};

// The engine plays `turn` when the prompt arrives, ends it with `reason`, and answers the snapshot.
void script_turn(ScriptedRuntime& runtime, std::vector<fe::FrontEndEvent> turn,
                 kernel::StopReason reason = kernel::StopReason::Stopped) {
    // The turn and the reason are captured by value because the lambda runs when a command reaches
    // the engine, after script_turn has returned. TurnStarted has to come before the events and
    // TurnFinished after them; the transcript is a command of its own and gets its own answer.
    runtime.script->react = [turn, reason](const rt::EngineCommand& command, EngineScript& script) {
        if (std::holds_alternative<fe::Prompt>(command)) {
            script.push(fe::TurnStarted{1});
            for (const auto& event : turn) script.push(event);
            script.push(fe::TurnFinished{reason, 1, std::nullopt});
        } else if (std::holds_alternative<fe::Transcript>(command)) {
            fe::TranscriptSnapshot snapshot;
            snapshot.transcript.messages.resize(2);
            script.push(std::move(snapshot));
        }
    };
}

// Moves the front end out of the scripted runtime, so it may be called only once for each
// ScriptedRuntime. That is why the table tests build a new runtime for each row.
rt::StartedRuntime started_from(ScriptedRuntime& runtime) {
    // Nothing is ever sent through `finished`, which is dropped on return. Tests that care about
    // the end of the runtime ask wait_ended() instead of relying on `join`.
    auto [finished, join] = async::make_oneshot<bool>();
    (void)finished;  // the scripted task reports its end through the lifecycle only
    return rt::StartedRuntime{*runtime.handle, std::move(join), {}, std::move(*runtime.front_end)};
}

// Blocks until the whole run is over, so the caller may inspect the sink and the script's commands
// right after it. The sink is passed by pointer and must outlive the call. The provider and model
// given here are the ones that reappear in the run.started line.
Result<HeadlessOutcome> run(ScriptedRuntime& runtime, CaptureSink& sink, HeadlessOptions options,
                            std::string prompt = "hello") {
    return runtime.runtime.block_on(
        run_headless_loop(started_from(runtime), std::move(prompt), options, "openai", "gpt-test", {}, &sink));
}

// at() throws when "type" is missing, so an event without one fails the test instead of being
// skipped.
std::vector<std::string> types_of(const std::vector<nlohmann::json>& lines) {
    std::vector<std::string> types;
    for (const auto& line : lines) types.push_back(line.at("type").get<std::string>());
    return types;
}

// Covers the whole path of a JSON run: scripted events go in, one JSON line comes out for each
// delta, tool step and usage report, and the last line sums them up.
TEST(HeadlessRunTest, JsonLinesFollowOneTurnFromStartToCompletion) {
    ScriptedRuntime runtime;
    // The two Usage events stand for rounds 1 and 2 of the same turn. Their prompt counts are 200
    // and 300, their completion counts 20 and 30, and only the first has cached tokens, 100.
    script_turn(runtime, {fe::TextDelta{"Hel"}, fe::ToolStarted{"c1", "write_file", R"({"path":"a"})"},
                          fe::ToolCallFinished{"c1", "wrote a", {}, false}, fe::Usage{1, 1, 200, 20, 100, 0, 0, 0},
                          fe::TextDelta{"lo"}, fe::Usage{1, 2, 300, 30, 0, 0, 0, 0}});
    CaptureSink sink;
    HeadlessOptions options;
    options.jsonl = true;
    // Makes the run join the text pieces for final_text: "Hel" and "lo" give "Hello" although tool
    // and usage events lie between them.
    options.collect_text = true;
    auto outcome = run(runtime, sink, options);
    ASSERT_TRUE(outcome) << outcome.error().to_string();
    EXPECT_EQ(outcome->exit_code, 0);
    EXPECT_EQ(outcome->final_text, "Hello");
    EXPECT_FALSE(outcome->error_message);
    EXPECT_EQ(sink.stderr_text, "");

    const auto lines = sink.json_lines();
    // The two deltas stay separate lines in their places, and TurnStarted produces no line of its
    // own.
    EXPECT_EQ(types_of(lines), (std::vector<std::string>{"run.started", "message.delta", "tool.started",
                                                         "tool.completed", "usage", "message.delta", "usage",
                                                         "turn.completed"}));
    EXPECT_EQ(lines.front(), (nlohmann::json{{"type", "run.started"}, {"schema_version", 1},
                                             {"provider", "openai"}, {"model", "gpt-test"}}));
    const auto& done = lines.back();
    EXPECT_EQ(done.at("stop_reason"), "Stopped");
    EXPECT_EQ(done.at("exit_code"), 0);
    EXPECT_EQ(done.at("rounds"), 2);
    EXPECT_EQ(done.at("tool_calls"), 1);
    // The totals add up over both rounds: 200 + 300 = 500 prompt, 20 + 30 = 50 completion,
    // together 550.
    EXPECT_EQ(done.at("prompt_tokens"), 500);
    EXPECT_EQ(done.at("completion_tokens"), 50);
    EXPECT_EQ(done.at("total_tokens"), 550);
    EXPECT_EQ(done.at("cached_tokens"), 100);
    // 100 cached of 500 prompt tokens is 0.2, so the rate is taken over the sums and not over the
    // last round, which had no cached tokens.
    EXPECT_DOUBLE_EQ(done.at("cache_hit_rate").get<double>(), 0.2);
    // The value is a measured time and differs from run to run, so only its kind is checked.
    EXPECT_TRUE(done.at("ttft_ms").is_number());
    EXPECT_TRUE(done.at("snapshot_error").is_null());
    // Index 3 is the tool.completed line in the order checked above.
    EXPECT_EQ(lines[3].at("content"), "wrote a");
    EXPECT_EQ(runtime.wait_ended().state, 0) << "the run released the runtime";
}

// A line feed is added only when the reply does not already end with one. An empty delta after
// "hi\n" must not make the run forget that feed, and a turn without text still prints a single
// one.
TEST(HeadlessRunTest, TextFormatEndsTheReplyWithOneLineFeed) {
    struct Case {
        std::vector<fe::FrontEndEvent> turn;
        std::string out;
    };
    const std::vector<Case> cases{
        {{fe::TextDelta{"hi"}}, "hi\n"},
        {{fe::TextDelta{"hi\n"}}, "hi\n"},
        {{fe::TextDelta{"hi\n"}, fe::TextDelta{""}}, "hi\n"},
        {{}, "\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.out);
        ScriptedRuntime runtime;
        script_turn(runtime, c.turn);
        CaptureSink sink;
        auto outcome = run(runtime, sink, {});
        ASSERT_TRUE(outcome);
        EXPECT_EQ(sink.stdout_text, c.out);
        EXPECT_EQ(sink.stderr_text, "") << "no progress lines without the verbose option";
    }
}

// The scripted events cover each kind of progress line in turn, with the reply text kept apart on
// standard output. "plan" has no feed of its own, yet the tool line starts on a new line, so the
// open thinking line is closed first.
TEST(HeadlessRunTest, ProgressLinesGoToStandardError) {
    ScriptedRuntime runtime;
    script_turn(runtime, {fe::ReasoningDelta{"plan"}, fe::ToolStarted{"c1", "bash", "{\"command\":\"ls\"}"},
                          fe::ToolCallFinished{"c1", "a\nb", {}, false}, fe::Error{"model fell over", std::nullopt},
                          fe::NoticeText{"slow"}, fe::Usage{1, 1, 10, 2, 0, 0, 0, 0}, fe::TextDelta{"ok"}});
    CaptureSink sink;
    HeadlessOptions options;
    options.progress = true;
    auto outcome = run(runtime, sink, options);
    ASSERT_TRUE(outcome);
    // The turn itself ends with Stopped; it is the error event that raises the code to 1 and
    // supplies the message.
    EXPECT_EQ(outcome->exit_code, 1) << "an error event fails the run";
    EXPECT_EQ(outcome->error_message, "model fell over");
    EXPECT_EQ(sink.stdout_text, "ok\n");
    const std::string expected_start =
        "[thinking] plan\n"
        "[tool→ bash] {\"command\":\"ls\"}\n"
        "[tool← ok] 3 chars\n"
        "[error] model fell over\n"
        "[warning] slow\n"
        "[tokens] prompt=10 completion=2 cached=0\n"
        "[done] ";
    // The comparison stops at "[done] " because the elapsed time that follows varies. If the
    // output is shorter, substr returns what there is and the check fails with the full text
    // shown.
    EXPECT_EQ(sink.stderr_text.substr(0, expected_start.size()), expected_start) << sink.stderr_text;
    // The rest of the done line is searched for on its own: 10 prompt and 2 completion tokens make
    // 12. The feed right after tool_calls=1 also shows that a normal stop gets no suffix.
    EXPECT_NE(sink.stderr_text.find("tokens=12 turns=1 tool_calls=1\n"), std::string::npos) << sink.stderr_text;
}

// "args" holds JSON as a string, not as a nested object.
nlohmann::ordered_json approval_payload(const std::string& tool) {
    return {{"call_id", "c1"}, {"tool", tool}, {"args", "{}"}};
}

// The answer the engine received for question 9, as JSON.
std::optional<nlohmann::json> answer_sent(const EngineScript& script) {
    // Returns the first answer with this id. An empty optional means no answer was sent, which is
    // different from an answer whose value is JSON null; callers check the optional first and the
    // value second.
    for (const auto& command : script.commands()) {
        if (const auto* answer = std::get_if<fe::Answer>(&command)) {
            if (answer->question_id == 9) return answer->value.get();
        }
    }
    return std::nullopt;
}

// Runs the approval rules end to end: the decision sent to the engine, the line on standard error
// and the exit code must agree. A denial gives 2 even though the turn ends with Stopped, and in
// the last row deny_all wins over skip.
TEST(HeadlessRunTest, PermissionRequestsAreAnsweredByFixedRules) {
    struct Case {
        std::string tool;
        bool skip;
        bool deny_all;
        std::string decision;
        std::string line;
        int exit;
    };
    const std::vector<Case> cases{
        {"write_file", false, false, "deny", "[denied] write_file requires interactive approval\n", 2},
        {"bash", false, false, "allow", "[headless] auto-approved bash\n", 0},
        {"write_file", true, false, "allow", "[headless] auto-approved write_file\n", 0},
        {"bash", true, true, "deny", "[denied] bash requires interactive approval\n", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tool + (c.skip ? " skip" : "") + (c.deny_all ? " deny_all" : ""));
        ScriptedRuntime runtime;
        const std::string tool = c.tool;
        // The turn waits for the answer before it ends.
        runtime.script->react = [tool](const rt::EngineCommand& command, EngineScript& script) {
            if (std::holds_alternative<fe::Prompt>(command)) {
                script.push(fe::TurnStarted{1});
                script.push(fe::Request{"approval", config::OrderedJsonValue(approval_payload(tool)), 9});
            } else if (std::holds_alternative<fe::Answer>(command)) {
                // Pushed only once an Answer arrives, whatever its decision. A run that left the
                // request unanswered would wait here and never complete the turn.
                script.push(fe::TurnFinished{kernel::StopReason::Stopped, 1, std::nullopt});
            } else if (std::holds_alternative<fe::Transcript>(command)) {
                script.push(fe::TranscriptSnapshot{});
            }
        };
        CaptureSink sink;
        HeadlessOptions options;
        // Even with JSON Lines on standard output and no progress option, the approval line must
        // still reach standard error.
        options.jsonl = true;
        options.skip_permissions = c.skip;
        options.deny_all = c.deny_all;
        auto outcome = run(runtime, sink, options);
        ASSERT_TRUE(outcome);
        EXPECT_EQ(outcome->exit_code, c.exit);
        const auto answer = answer_sent(*runtime.script);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->at("decision"), c.decision);
        // Neither an approval nor a denial is to be remembered; each request is decided anew.
        EXPECT_EQ(answer->at("remember"), false);
        EXPECT_NE(sink.stderr_text.find(c.line), std::string::npos) << sink.stderr_text;
        // The code in the last JSON line must match the one returned to the caller.
        EXPECT_EQ(sink.json_lines().back().at("exit_code"), c.exit);
    }
}

// Both kinds carry the same payload, which has a question but no tool. The run must still reply,
// since the script ends the turn only after an Answer.
TEST(HeadlessRunTest, OtherQuestionsAndUnreadableApprovalsAreAnsweredWithNull) {
    for (const std::string kind : {"request_user_input", "approval"}) {
        SCOPED_TRACE(kind);
        ScriptedRuntime runtime;
        runtime.script->react = [kind](const rt::EngineCommand& command, EngineScript& script) {
            if (std::holds_alternative<fe::Prompt>(command)) {
                script.push(fe::TurnStarted{1});
                // An approval payload without a tool name cannot be read.
                script.push(fe::Request{kind, config::OrderedJsonValue(nlohmann::ordered_json{{"question", "?"}}), 9});
            } else if (std::holds_alternative<fe::Answer>(command)) {
                script.push(fe::TurnFinished{kernel::StopReason::Stopped, 1, std::nullopt});
            } else if (std::holds_alternative<fe::Transcript>(command)) {
                script.push(fe::TranscriptSnapshot{});
            }
        };
        CaptureSink sink;
        auto outcome = run(runtime, sink, {});
        ASSERT_TRUE(outcome);
        // A null reply does not count as a denial, so the code is 0 and not 2.
        EXPECT_EQ(outcome->exit_code, 0) << "nothing was denied";
        const auto answer = answer_sent(*runtime.script);
        // Checks that a reply was sent at all; the next line then checks that its value is null.
        ASSERT_TRUE(answer);
        EXPECT_TRUE(answer->is_null());
    }
}

// MaxRounds fails the run without any error event, so the outcome gets a general message.
// Cancelled has its own code, 130, and no message, and RateLimited counts as a success here.
TEST(HeadlessRunTest, StopReasonsSetTheExitCodeAndTheErrorMessage) {
    struct Case {
        kernel::StopReason reason;
        int exit;
        std::optional<std::string> message;
    };
    for (const Case& c : {Case{kernel::StopReason::Cancelled, 130, std::nullopt},
                          Case{kernel::StopReason::MaxRounds, 1,
                               std::string("Run failed; see the execution session for details")},
                          Case{kernel::StopReason::RateLimited, 0, std::nullopt}}) {
        SCOPED_TRACE(kernel::stop_reason_name(c.reason));
        ScriptedRuntime runtime;
        script_turn(runtime, {}, c.reason);
        CaptureSink sink;
        HeadlessOptions options;
        options.jsonl = true;
        auto outcome = run(runtime, sink, options);
        ASSERT_TRUE(outcome);
        EXPECT_EQ(outcome->exit_code, c.exit);
        EXPECT_EQ(outcome->error_message, c.message);
        EXPECT_EQ(sink.json_lines().back().at("stop_reason"), kernel::stop_reason_name(c.reason));
    }
}

// This failure comes back as an error Result rather than an outcome with a code, but readers of
// the JSON lines still get a closing run.failed with exit code 1.
TEST(HeadlessRunTest, ARuntimeThatIsNotReadyFailsBeforeThePromptIsDelivered) {
    ScriptedRuntimeOptions not_ready;
    // Empties the runtime's parts while its state is being prepared, which is what makes the run
    // find it not ready.
    not_ready.prepare = [](rt::RuntimeState& state) { state.parts.reset(); };
    ScriptedRuntime runtime(std::move(not_ready));
    CaptureSink sink;
    HeadlessOptions options;
    options.jsonl = true;
    auto outcome = run(runtime, sink, options);
    ASSERT_FALSE(outcome);
    // run.started is written before the readiness failure shows, so a consumer sees a start even
    // for a run that never delivers its prompt.
    EXPECT_EQ(types_of(sink.json_lines()), (std::vector<std::string>{"run.started", "error", "run.failed"}));
    EXPECT_EQ(sink.json_lines()[1].at("code"), "mcp_not_ready");
    EXPECT_EQ(sink.json_lines()[2].at("exit_code"), 1);
    for (const auto& command : runtime.script->commands())
        EXPECT_FALSE(std::holds_alternative<fe::Prompt>(command)) << "no prompt reached the engine";
    EXPECT_EQ(runtime.wait_ended().state, 0) << "released all the same";
}

// Unlike the runtime that is not ready, a turn cut short still yields an outcome, with exit code
// 1.
TEST(HeadlessRunTest, AStreamThatEndsBeforeTheTurnEndsFailsTheRun) {
    ScriptedRuntime runtime;
    // The engine goes away in the middle of the turn.
    runtime.script->react = [](const rt::EngineCommand& command, EngineScript& script) {
        if (std::holds_alternative<fe::Prompt>(command)) {
            script.push(fe::TurnStarted{1});
            script.push(fe::TextDelta{"par"});
            // Ends the stream with no TurnFinished, so the text "par" is left without a turn end
            // from the engine.
            script.end();
        }
    };
    CaptureSink sink;
    HeadlessOptions options;
    options.jsonl = true;
    auto outcome = run(runtime, sink, options);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->exit_code, 1);
    const auto lines = sink.json_lines();
    // Must be an ASSERT: calling back() on an empty vector is undefined, so the test has to stop
    // here.
    ASSERT_FALSE(lines.empty());
    const auto& last = lines.back();
    // Either the runtime closes the turn in its failure form or the stream ends first; both fail.
    if (last.at("type") == "turn.completed") {
        EXPECT_FALSE(last.at("snapshot_error").is_null());
    } else {
        EXPECT_EQ(last, (nlohmann::json{{"type", "run.failed"}, {"exit_code", 1},
                                        {"message", "runtime stopped before a turn terminal"}}));
    }
}

// With the sink refusing output, the run returns the sink's own error instead of an outcome. The
// text is searched for, not compared whole, so added context around it is allowed.
TEST(HeadlessRunTest, AFailedWriteEndsTheRunAtOnce) {
    ScriptedRuntime runtime;
    script_turn(runtime, {fe::TextDelta{"hi"}});
    CaptureSink sink;
    sink.fail_out = true;
    auto outcome = run(runtime, sink, {});
    ASSERT_FALSE(outcome);
    EXPECT_NE(outcome.error().to_string().find("No space left on device"), std::string::npos);
}

}  // namespace
}  // namespace quorvel::cli
