// `/goal` against a fake command host: the parse table, the replies and the runtime's errors
// passed on unchanged, and the listing of open questions.
#include "coding/host_rows/goal_command.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "coding/runtime/live_event.hpp"
#include "coding/runtime/runtime_handle.hpp"
#include "harness/fixture.hpp"
#include "i18n/language.hpp"
#include "support/fake_command_host.hpp"
#include "support/scripted_runtime.hpp"

namespace quorvel::coding::host_rows::goal_command_test {
namespace {

using quorvel::harness::testing::run_async;
using quorvel::testing::FakeCommandHost;

// Folds both sides of the result into one string. The prefix keeps a reply and an error with the
// same wording apart, so a test can compare everything at once.
std::string goal_outcome(const harness::CommandResult& result) {
    return result ? "reply: " + *result : "error: " + result.error().to_string();
}

// Builds a new command for each run, so whatever carries over between two runs lives in the host
// or in global state. The first argument of run is null throughout this document.
std::string run_goal(const std::shared_ptr<FakeCommandHost>& host, std::string argument) {
    return goal_outcome(run_async(goal_command(host)->run(nullptr, std::move(argument))));
}

// Takes the arguments as JSON that keeps key order, and does not check them. That lets a test
// store a question with missing fields.
std::shared_ptr<const runtime::GoalQuestion> asked(std::uint64_t id, nlohmann::ordered_json arguments) {
    return std::make_shared<const runtime::GoalQuestion>(
        runtime::GoalQuestion{id, config::OrderedJsonValue(std::move(arguments))});
}

const std::string kHelpReply = "reply: " + std::string(kGoalHelp);
// The English wording, so it holds only while the interface language is English. The language
// fixture below puts English back for this reason.
const std::string kEnabled = "reply: Goal enabled; work will continue until it is complete.";

TEST(GoalSlashCommand, EachArgumentTakesItsRuleAndAtMostOneRuntimeOperation) {
    // The calls are written as the fake host records them, operation name and arguments in one
    // string. An empty list means the input was settled without asking the runtime.
    struct Case {
        std::string argument;
        std::string expected;
        std::vector<std::string> calls;
    };
    // The argument is trimmed first, and a control word counts only in its exact case and as the
    // whole argument: "stop" ends the goal, while "STOP" and "stop now" start one. "answer" is the
    // exception, since text follows it. Once it stands as a word of its own, bad input is an error
    // and does not become a goal. Ids are read as signed 64-bit numbers: -2 reaches the runtime as
    // 2^64 - 2 = 18446744073709551614, and 9223372036854775808 is refused because it is one above
    // the signed maximum.
    const std::vector<Case> cases{
        {"", "error: 要一个条件:达成什么才算完。", {}},
        {" \t\n ", "error: 要一个条件:达成什么才算完。", {}},
        {"?", kHelpReply, {}},
        {" --help ", kHelpReply, {}},
        {"-h", kHelpReply, {}},
        {"help", kHelpReply, {}},
        {"HELP", kEnabled, {"start_goal(HELP)"}},
        {"状态", "reply: 干到哪一轮了,状态行一直在说。要收工就 `/goal stop`。", {}},
        {"progress", "reply: 干到哪一轮了,状态行一直在说。要收工就 `/goal stop`。", {}},
        {"stop", "reply: 目标停了。", {"stop_goal()"}},
        {"off", "reply: 目标停了。", {"stop_goal()"}},
        {"  none\t", "reply: 目标停了。", {"stop_goal()"}},
        {"STOP", kEnabled, {"start_goal(STOP)"}},
        {"stop now", kEnabled, {"start_goal(stop now)"}},
        {"recheck", "reply: 正在仅重新评估，不会重跑主任务。", {"recheck_goal()"}},
        {"Recheck", kEnabled, {"start_goal(Recheck)"}},
        {"pause", "reply: 目标先搁着,还可以接着干。", {"pause_goal()"}},
        {"pause the deploy", kEnabled, {"start_goal(pause the deploy)"}},
        {"answer 3 yes", "reply: 回答已交给原会话继续处理。", {"answer_question(3, yes)"}},
        {"answers 3 yes", kEnabled, {"start_goal(answers 3 yes)"}},
        {"answer\t5\t  use postgres, not sqlite  ", "reply: 回答已交给原会话继续处理。",
         {"answer_question(5, use postgres, not sqlite)"}},
        {"answer +7 ok", "reply: 回答已交给原会话继续处理。", {"answer_question(7, ok)"}},
        // A negative id keeps its bits on the way to the runtime, which knows no such question.
        {"answer -2 ok", "reply: 回答已交给原会话继续处理。", {"answer_question(18446744073709551614, ok)"}},
        {"answer -9223372036854775808 x", "reply: 回答已交给原会话继续处理。",
         {"answer_question(9223372036854775808, x)"}},
        {"answer", "error: 用法：/goal answer <问题 ID> <回答>", {}},
        {"answer 3", "error: 用法：/goal answer <问题 ID> <回答>", {}},
        {"answer 3   \t", "error: 用法：/goal answer <问题 ID> <回答>", {}},
        {"answer x yes", "error: 问题 ID 无效", {}},
        {"answer 3x yes", "error: 问题 ID 无效", {}},
        {"answer - yes", "error: 问题 ID 无效", {}},
        {"answer 9223372036854775808 yes", "error: 问题 ID 无效", {}},
        {"  all tests pass\nand the build is green \n", kEnabled,
         {"start_goal(all tests pass\nand the build is green)"}},
    };
    for (const Case& c : cases) {
        // A new host for each case, since calls accumulate in it and the list is compared whole.
        auto host = std::make_shared<FakeCommandHost>();
        EXPECT_EQ(run_goal(host, c.argument), c.expected) << "argument: " << c.argument;
        EXPECT_EQ(host->calls, c.calls) << "argument: " << c.argument;
    }
}

TEST(GoalSlashCommand, TheHelpTextIsEightLinesWithoutATrailingBreak) {
    const std::string help(kGoalHelp);
    // Seven breaks separate eight lines; a trailing break would make it eight.
    EXPECT_EQ(std::count(help.begin(), help.end(), '\n'), 7);
    EXPECT_TRUE(help.starts_with("/goal <要达成的条件> —— 自己干到它成立为止。\n/goal stop(或 off/clear/cancel/reset/none)"));
    EXPECT_TRUE(help.ends_with("—— 回复待答问题。\n干到哪一轮了,状态行一直在说。"));
}

// Each row pairs the typed word with the host operation it leads to, which is not always the same
// word: "questions" asks pending_questions, and "report" asks goal_report.
TEST(GoalSlashCommand, ARuntimeErrorIsTheCommandsErrorUnchanged) {
    struct Case {
        const char* argument;
        const char* operation;
        const char* error;
    };
    const Case cases[] = {
        {"tests pass", "start_goal", "goal condition exceeds 32768 bytes"},
        {"stop", "stop_goal", "coding runtime is busy"},
        {"recheck", "recheck_goal", "没有可重新评估的已完成工作；请先核对并继续主任务。"},
        {"report", "goal_report", "coding runtime is unavailable"},
        {"questions", "pending_questions", "coding runtime is unavailable"},
        {"answer 7 yes", "answer_question", "这不是当前会话的待答问题。"},
        {"pause", "pause_goal", "目标检查点不可用"},
    };
    for (const Case& c : cases) {
        auto host = std::make_shared<FakeCommandHost>();
        // The fake fails just the named operation. If the command called a different one, the
        // expected error would not appear.
        host->errors[c.operation] = c.error;
        EXPECT_EQ(run_goal(host, c.argument), std::string("error: ") + c.error) << c.argument;
        // The failing call is recorded too, so a count of one shows that the command neither
        // retries nor falls back to another operation.
        EXPECT_EQ(host->calls.size(), 1u) << c.argument;
    }
}

TEST(GoalSlashCommand, TheReportIsRepliedAsTheRuntimeWroteIt) {
    auto host = std::make_shared<FakeCommandHost>();
    // The trailing line breaks are there on purpose: trimming applies to the argument, as " report
    // " shows, and not to the runtime's text.
    host->report = "目标: tests pass\n轮次: 3\n\n";
    EXPECT_EQ(run_goal(host, " report "), "reply: 目标: tests pass\n轮次: 3\n\n");
}

TEST(GoalSlashCommand, QuestionsAreListedInTheRuntimesOrderWithTheirOptions) {
    auto host = std::make_shared<FakeCommandHost>();
    EXPECT_EQ(run_goal(host, "questions"), "reply: 没有待答问题。");

    // Id 12 stands before 3 so that sorting by id would be noticed. In these braced lists a group
    // made up of string-keyed pairs becomes a JSON object, and a list of such groups becomes an
    // array, so the nesting depth matters when editing them.
    host->questions = {
        asked(12, {{"question", "Which database?"},
                   {"mode", "single"},
                   {"options", {{{"label", "A"}, {"description", "postgres"}}, {{"label", "B"}}}}}),
        asked(3, {{"question", "Anything else?"}}),
        // Stored arguments that no longer read: still listed, so the id can be answered.
        asked(40, {{"mode", "single"}, {"options", nlohmann::ordered_json::array()}}),
        asked(41, {{"questions",
                    {{{"question", "Ship it?"}, {"options", {{{"label", "yes"}}, {{"label", "no"}}}}},
                     {{"question", "When?"}}}}}),
    };
    // One block per id: the question, its option labels joined by " / " on an indented line if it
    // has any, and the command that answers it. A blank line separates blocks and none follows the
    // last. Option descriptions are left out, so "postgres" does not appear. Id 41 holds two
    // questions, which share one id and one answer line.
    EXPECT_EQ(run_goal(host, "questions"),
              "reply: 12: Which database?\n  A / B\n/goal answer 12 <回答>\n\n"
              "3: Anything else?\n/goal answer 3 <回答>\n\n"
              "40: 问题内容不可用，请查看会话记录。\n/goal answer 40 <回答>\n\n"
              "41: Ship it?\n  yes / no\nWhen?\n/goal answer 41 <回答>");
}

class GoalLanguageReset : public ::testing::Test {
protected:
    // The interface language is process-wide, so leaving it Chinese would break later tests that
    // expect kEnabled. A destructor does the reset because it runs even when a test stops early.
    ~GoalLanguageReset() override { i18n::set_ui_language(i18n::UiLanguage::English); }
};

TEST_F(GoalLanguageReset, TheGoalEnabledReplyFollowsTheInterfaceLanguage) {
    auto host = std::make_shared<FakeCommandHost>();
    // Switching the language between two runs against the same host is enough to change the reply.
    i18n::set_ui_language(i18n::UiLanguage::Chinese);
    EXPECT_EQ(run_goal(host, "tests pass"), "reply: 目标已启用，将持续执行直到完成。");
    i18n::set_ui_language(i18n::UiLanguage::English);
    EXPECT_EQ(run_goal(host, "tests pass"), kEnabled);
}

// Through the runtime's own handle: what the runtime serves today comes back as the command's
// reply or error, and nothing reaches the engine.
TEST(GoalSlashCommand, ThroughTheRuntimeHandle) {
    // Here the fake host gives way to the real handle, with a scripted engine behind it that
    // records the commands it receives.
    quorvel::testing::ScriptedRuntime runtime;
    harness::CommandHandle goal = goal_command(runtime::runtime_control_over(*runtime.handle));
    auto run = [&](std::string argument) {
        return goal_outcome(runtime.runtime.block_on(goal->run(nullptr, std::move(argument))));
    };
    EXPECT_EQ(run("questions"), "reply: 没有待答问题。");
    EXPECT_EQ(run("answer 7 yes"), "error: 这不是当前会话的待答问题。");
    // The negative id arrives as a huge unsigned one, matches no open question and gets the same
    // error as any unknown id.
    EXPECT_EQ(run("answer -2 yes"), "error: 这不是当前会话的待答问题。");
    EXPECT_EQ(run("?"), kHelpReply);
    // Listing, answering an unknown id and help are all settled before the engine, so its command
    // log stays empty.
    EXPECT_TRUE(runtime.script->commands().empty());

    runtime.send_unanswered(runtime::command::Release{0});
    // Waits until the runtime has left its running state, so the calls below cannot race with the
    // shutdown.
    ASSERT_NE(runtime.wait_ended().state, runtime::kLifecycleRunning);
    // Answering gives a different wording from the other operations once the runtime has ended.
    // The command passes each on as it is, so the two texts must not be merged here.
    EXPECT_EQ(run("answer 7 yes"), "error: runtime unavailable");
    EXPECT_EQ(run("report"), "error: coding runtime is unavailable");
    EXPECT_EQ(run("stop"), "error: coding runtime is unavailable");
}

// The latest goal the runtime published among the events queued so far.
std::optional<runtime::GoalProgress> published_goal(quorvel::testing::ScriptedRuntime& runtime) {
    std::optional<runtime::GoalProgress> latest;
    for (const runtime::LiveEvent& event : runtime.queued_events()) {
        // Events without progress are skipped and do not reset the result, so an earlier goal
        // stays the latest. Without any goal event the optional is empty, which callers assert on
        // before reading it.
        if (const auto* goal = std::get_if<runtime::live::GoalProgressChanged>(&event); goal && goal->progress)
            latest = *goal->progress;
    }
    return latest;
}

// Starting, pausing and stopping a goal through the runtime's own handle: each reply, and the goal
// the runtime holds afterwards.
TEST(GoalSlashCommand, PauseAndStopThroughTheRuntimeHandle) {
    quorvel::testing::ScriptedRuntime runtime;
    // Answers just the two commands this test needs: a prompt starts turn 1, and a transcript
    // request gets an empty snapshot. Any other command draws no reaction from this script.
    runtime.script->react = [](const runtime::EngineCommand& command, quorvel::testing::EngineScript& script) {
        if (std::holds_alternative<harness::frontend::Prompt>(command)) script.push(harness::frontend::TurnStarted{1});
        if (std::holds_alternative<harness::frontend::Transcript>(command))
            script.push(harness::frontend::TranscriptSnapshot{});
    };
    harness::CommandHandle goal = goal_command(runtime::runtime_control_over(*runtime.handle));
    auto run = [&](std::string argument) {
        return goal_outcome(runtime.runtime.block_on(goal->run(nullptr, std::move(argument))));
    };

    EXPECT_EQ(run("keep the tests green"), kEnabled);
    std::optional<runtime::GoalProgress> held = published_goal(runtime);
    ASSERT_TRUE(held);
    // The reply alone would not prove that the goal was taken up, so each step also checks what
    // the runtime published.
    EXPECT_EQ(held->phase, runtime::GoalPhase::Pursuing);

    EXPECT_EQ(run("pause"), "reply: 目标先搁着,还可以接着干。");
    held = published_goal(runtime);
    ASSERT_TRUE(held);
    // A paused goal is inactive but has no terminal outcome, which is what separates it from a
    // stopped one and leaves it open to being resumed.
    EXPECT_EQ(held->phase, runtime::GoalPhase::Paused);
    EXPECT_FALSE(held->active);
    EXPECT_EQ(held->terminal, std::nullopt);
    EXPECT_EQ(held->last_reason, "paused by user; continue the conversation to resume");

    // Stops straight from the paused state, with no resume in between. The goal then ends with the
    // outcome Cancelled and a reason of its own.
    EXPECT_EQ(run("stop"), "reply: 目标停了。");
    held = published_goal(runtime);
    ASSERT_TRUE(held);
    EXPECT_EQ(held->phase, runtime::GoalPhase::Ended);
    EXPECT_EQ(held->terminal, runtime::GoalOutcome::Cancelled);
    EXPECT_EQ(held->last_reason, "cleared by user");
    // The runtime itself is still up here. The error has the same text as that of an ended
    // runtime, so this wording does not tell the two situations apart.
    EXPECT_EQ(run("pause"), "error: coding runtime is unavailable") << "no goal is left to pause";
}

}  // namespace
}  // namespace quorvel::coding::host_rows::goal_command_test
