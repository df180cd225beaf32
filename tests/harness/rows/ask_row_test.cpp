// `ask_user` in whole turns over the wire: the checks before anyone is asked, what each outcome
// of the `user-questions` seam becomes for the model and in the session log, and a cancelled
// turn taking its pending question with it.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/async/timer.hpp"
#include "capabilities/tools/user_input_answers.hpp"
#include "harness/plugins/ask_row.hpp"
#include "harness/prompts.hpp"
#include "harness/user_questions.hpp"
#include "../policy/policy_support.hpp"

namespace quorvel::harness {
namespace {

using namespace testing;
namespace sse = test_peers::chat_sse;
namespace ev = kernel::session::ev;
using capabilities::tools::PendingUserQuestion;

// Runs the ask row inside agent turns against a scripted model server and checks what the model
// gets back and what the session log keeps. ask_call makes the model's streamed tool call;
// run_exchange fills the question seam with a ScriptedQuestions, mounts the row, sends one message
// and gathers the tool result and the Asked and Answered records into an Exchange. The server's
// replies are used in the order pushed, so the tool call has to come before the closing text. A
// null ScriptedQuestions leaves the seam unfilled, which stands for nobody being there to ask.
test_peers::ScriptedReply ask_call(const std::string& arguments) {
    return sse::reply({sse::tool_fragment(0, "call_ask", "ask_user", ""),
                       sse::tool_fragment(0, std::nullopt, std::nullopt, arguments), sse::finish("tool_calls"),
                       sse::done()});
}

// Answers every question with one outcome; or, when `hold` is set, waits until the wait is
// given up and notes that its question went with it.
class ScriptedQuestions final : public plexus::UserQuestions {
public:
    explicit ScriptedQuestions(plexus::QuestionOutcome outcome) : outcome_(std::move(outcome)) {}

    std::string describe() const override { return "the scripted person"; }
    // Has nothing to answer with; the scripted outcome and the recording belong to ask_for_call,
    // the path these tests expect the tool to take.
    async::Task<std::optional<std::string>> ask(plexus::UserQuestion) override { co_return std::nullopt; }
    async::Task<plexus::QuestionOutcome> ask_for_call(plexus::UserQuestion question,
                                                      std::optional<std::string> call_id) override {
        // Recorded before anything else happens, so a question whose wait is later given up still
        // shows in `asked`.
        asked.push_back(std::move(question));
        call_ids.push_back(std::move(call_id));
        // Runs after the question is recorded and before the wait begins, which lets a test
        // interrupt the turn from inside the question.
        if (on_ask) on_ask();
        if (hold) {
            // The flag is set by a destructor because a cancelled coroutine may be destroyed while
            // suspended, and no statement after the co_await would run then.
            struct Withdrawal {
                bool* flag;
                ~Withdrawal() { *flag = true; }
            } withdrawal{&withdrawn};
            // The token is created on the spot and the test keeps no hold on it, so the wait is
            // meant to end from outside, with the call itself.
            auto waited = co_await async::until_cancelled(async::CancelToken());
            (void)waited;
        }
        co_return outcome_;
    }

    std::vector<plexus::UserQuestion> asked;
    // Runs parallel to `asked`: entry n is the tool call id that came with question n.
    std::vector<std::optional<std::string>> call_ids;
    std::function<void()> on_ask;
    bool hold = false;
    // Points back into this object from the guard above, so the object has to outlive the
    // coroutine; the tests hold it in a shared_ptr.
    bool withdrawn = false;

private:
    plexus::QuestionOutcome outcome_;
};

// What one turn left in the session log, copied out so that it can be checked after the server and
// the harness are gone.
struct Exchange {
    std::string result;
    bool is_error = false;
    std::vector<ev::Asked> asked;
    std::vector<ev::Answered> answered;
};

// One turn whose model calls `ask_user` once with `arguments`, the seam filled by `questions`.
Exchange run_exchange(const std::string& arguments, const std::shared_ptr<ScriptedQuestions>& questions) {
    test_peers::ScriptedModelServer server;
    // The first request gets the tool call. The second, sent once the tool result is in, gets the
    // text that ends the turn.
    server.push(ask_call(arguments));
    server.push(chat_text("carrying on"));
    EnvSnapshot env = EnvSnapshot::from_map({});
    LoopRow row;
    row.working_dir = "/";
    row.stream_idle_ms = 10000;
    WireTurn harness(chat_provider(server, env), {}, row, "ask");
    // Without a ScriptedQuestions the row is mounted all the same, and the tool has to cope with
    // an unfilled seam.
    if (questions) {
        EXPECT_TRUE(plexus::service::fill<plexus::seams::UserQuestionsSeam>(harness.root(), questions));
    }
    EXPECT_TRUE(harness.mount(ask_row::plugin()));
    TurnOutcome outcome = harness.send("pick for me");
    // Reaching the second reply shows that the turn went on after the tool result, including when
    // that result was an error.
    EXPECT_EQ(outcome.reply, "carrying on") << outcome.message.value_or("");
    Exchange out;
    auto results = harness.logged<ev::ToolResultLogged>();
    EXPECT_EQ(results.size(), 1u);
    // EXPECT does not stop the helper, so front() is guarded against an empty list.
    if (!results.empty()) {
        out.result = results.front().content;
        out.is_error = results.front().is_error;
    }
    out.asked = harness.logged<ev::Asked>();
    out.answered = harness.logged<ev::Answered>();
    server.stop();
    return out;
}

// Building the arguments through the JSON library escapes tabs and quotes properly; cases with
// missing or mistyped fields are written as raw text instead.
std::string args_of(const std::string& question, const std::vector<std::string>& options) {
    return nlohmann::json{{"question", question}, {"options", options}}.dump();
}

// Each bad call has to come back to the model as an error result, with the seam never reached and
// neither record written.
TEST(AskUser, CallsRefusedBeforeAnyoneIsAskedAndRecordNothing) {
    struct Case {
        std::string arguments;
        std::string result;
    };
    const std::string too_many =
        "`options` must name 2 to 5 alternatives; got 6. A question whose alternatives you cannot name is one to answer "
        "by reading the code.";
    // Blank options are dropped before counting, so "a", "  " and "" count as 1, and a missing
    // list counts as 0. The blank question with a single option shows the order of the checks: the
    // question is reported first.
    const std::vector<Case> cases = {
        {args_of("Which?", {"a", "b", "c", "d", "e", "f"}), too_many},
        {args_of("Which?", {"a", "  ", ""}),
         "`options` must name 2 to 5 alternatives; got 1. A question whose alternatives you cannot name is one to "
         "answer by reading the code."},
        {R"({"question":"Which?"})",
         "`options` must name 2 to 5 alternatives; got 0. A question whose alternatives you cannot name is one to "
         "answer by reading the code."},
        {args_of("  \t ", {"only one"}), "`question` is required"},
        {R"({"options":["a","b"]})", "invalid arguments: missing field `question`"},
        {R"({"question":"Which?","options":"a, b"})", "invalid arguments: invalid type: string \"a, b\", expected a sequence"},
        {R"({"question":"Which?","options":["a",2]})", "invalid arguments: invalid type: integer `2`, expected a string"},
    };
    for (const Case& c : cases) {
        // The stub would answer "a" if it were reached, so a check that let the call through would
        // show in the result as well as in `asked`.
        auto questions = std::make_shared<ScriptedQuestions>(plexus::QuestionOutcome::Answered{"a"});
        Exchange got = run_exchange(c.arguments, questions);
        EXPECT_EQ(got.result, c.result) << c.arguments;
        EXPECT_TRUE(got.is_error) << c.arguments;
        EXPECT_TRUE(questions->asked.empty()) << c.arguments;
        EXPECT_TRUE(got.asked.empty() && got.answered.empty()) << c.arguments;
    }
}

// One well-formed call is run against every kind of outcome. What was asked must be the same each
// time, while the result, the error flag and the recorded answer follow the outcome.
TEST(AskUser, EachOutcomeOfTheSeamBecomesItsResultAndItsRecords) {
    const PendingUserQuestion pending{"goal-question-v1", 7, nlohmann::ordered_json{{"question", "Cache or rebuild?"}}};
    // The expected text comes from the function that renders pending results, so the test pins
    // that the tool passes it on unchanged. The assertion below makes sure that it has the pending
    // shape at all.
    const std::string pending_json = capabilities::tools::request_user_input::pending_result(pending).output;
    ASSERT_EQ(pending_json.rfind(R"({"pending":)", 0), 0u) << pending_json;

    struct Case {
        const char* name;
        plexus::QuestionOutcome outcome;
        std::string result;
        bool is_error;
        std::optional<std::string> recorded_answer;
        std::string by;
    };
    // Just the failed outcome is an error for the model; no answer and parked are ordinary
    // results. All but the answered case leave the recorded answer empty, and a parked question is
    // recorded under "pending foreground wait" instead of the seam's own description.
    const std::vector<Case> cases = {
        {"answered with quotes", plexus::QuestionOutcome::Answered{R"(say "yes", then 'go')"},
         R"(The person answered: say "yes", then 'go')", false, R"(say "yes", then 'go')", "the scripted person"},
        {"no answer", plexus::QuestionOutcome::NoAnswer{}, std::string(ask_row::kNoAnswer), false, std::nullopt,
         "the scripted person"},
        {"failed", plexus::QuestionOutcome::Failed{"the prompt window closed"}, "the prompt window closed", true,
         std::nullopt, "the scripted person"},
        {"parked", plexus::QuestionOutcome::Parked{pending}, pending_json, false, std::nullopt,
         "pending foreground wait"},
    };
    for (const Case& c : cases) {
        auto questions = std::make_shared<ScriptedQuestions>(c.outcome);
        // Five options go in and three come out: "" and " " are dropped, and " use the cache" and
        // "rebuild  " lose their outer spaces.
        Exchange got = run_exchange(args_of(" Cache or rebuild? ", {" use the cache", "", "rebuild  ", " ", "ask later"}),
                                    questions);
        EXPECT_EQ(got.result, c.result) << c.name;
        EXPECT_EQ(got.is_error, c.is_error) << c.name;

        ASSERT_EQ(questions->asked.size(), 1u) << c.name;
        const plexus::UserQuestion& asked = questions->asked.front();
        EXPECT_EQ(asked.question, "Cache or rebuild?");
        const std::vector<plexus::QuestionOption> options = {
            {"use the cache", "use the cache"}, {"rebuild", "rebuild"}, {"ask later", "ask later"}};
        EXPECT_EQ(asked.options, options) << "blank options are dropped, the rest trimmed";
        EXPECT_EQ(asked.asker, std::nullopt) << "a top-level agent asks for itself";
        EXPECT_FALSE(asked.about.has_value()) << "no authorisation is asked for";
        // The id is the one ask_call put into the stream, which shows that it travels from the
        // model's call to the seam.
        EXPECT_EQ(questions->call_ids.front(), std::optional<std::string>("call_ask"));

        ASSERT_EQ(got.asked.size(), 1u) << c.name;
        EXPECT_EQ(got.asked.front().question.prompt, "Cache or rebuild?");
        EXPECT_EQ(got.asked.front().question.options.size(), 3u);
        // An Answered record is written for every outcome, even when nobody gave an answer, so
        // each Asked record has its counterpart in the same turn.
        ASSERT_EQ(got.answered.size(), 1u) << c.name;
        EXPECT_EQ(got.answered.front().answer, c.recorded_answer) << c.name;
        EXPECT_EQ(got.answered.front().by, c.by) << c.name;
        EXPECT_EQ(got.answered.front().turn, got.asked.front().turn);
    }
}

// An unfilled seam gives the same text as a person who does not answer, but no question was put,
// so the log stays empty.
TEST(AskUser, WithNobodyToAskTheModelDecidesAndNothingIsRecorded) {
    Exchange got = run_exchange(args_of("Which?", {"a", "b"}), nullptr);
    EXPECT_EQ(got.result, ask_row::kNoAnswer);
    EXPECT_FALSE(got.is_error);
    EXPECT_TRUE(got.asked.empty());
    EXPECT_TRUE(got.answered.empty());
}

TEST(AskUser, InterruptingTheTurnGivesUpTheWaitAndWithdrawsTheQuestion) {
    test_peers::ScriptedModelServer server;
    // A single reply is pushed, because the interrupted turn is not expected to make a second
    // request.
    server.push(ask_call(args_of("Which?", {"a", "b"})));
    EnvSnapshot env = EnvSnapshot::from_map({});
    LoopRow row;
    row.working_dir = "/";
    row.stream_idle_ms = 10000;
    WireTurn harness(chat_provider(server, env), {}, row, "ask-cancel");
    auto questions = std::make_shared<ScriptedQuestions>(plexus::QuestionOutcome::Answered{"a"});
    questions->hold = true;
    // Interrupting from within the question makes sure that the call is already under way when the
    // turn is cancelled, without any timing in the test. The harness is captured by reference and
    // outlives the send that triggers this.
    questions->on_ask = [&harness] { agent::interrupt(*harness.agent()); };
    ASSERT_TRUE(plexus::service::fill<plexus::seams::UserQuestionsSeam>(harness.root(), questions));
    ASSERT_TRUE(harness.mount(ask_row::plugin()));

    // Returns although the stub never finishes waiting by itself; if cancelling did not reach the
    // tool call, the test would hang here.
    harness.send("pick for me");
    EXPECT_EQ(questions->asked.size(), 1u);
    EXPECT_TRUE(questions->withdrawn) << "the seam's wait ended with the call";
    EXPECT_TRUE(harness.logged<ev::Answered>().empty()) << "nobody answered";
    server.stop();
}

TEST(AskUser, RowRegistersTheToolAndItsFragment) {
    test_peers::ScriptedModelServer server;
    EnvSnapshot env = EnvSnapshot::from_map({});
    WireTurn harness(chat_provider(server, env), {}, LoopRow{}, "ask-row");
    auto prompts = seams::new_prompt_registry();
    // Filled before the row is mounted, so that the row finds a registry to put its fragment into.
    ASSERT_TRUE(plexus::service::fill<plexus::seams::SystemPrompt>(harness.root(), prompts));
    ASSERT_TRUE(harness.mount(ask_row::plugin()));
    EXPECT_EQ(seams::prompt_fragment_text(*prompts, "tool-ask"), std::string(ask_row::kFragment));
    EXPECT_EQ((*prompts->fragments.read())[0].order, 54);

    // Built directly on the root context, since its description and flags can be read without
    // running a turn.
    ask_row::AskUserTool tool(harness.root());
    const std::string description = tool.description();
    // These three searches span the places where parts of the description meet, so a lost or
    // doubled line break between them is noticed.
    EXPECT_NE(description.find("carry on.\nA host may return pending"), std::string::npos);
    EXPECT_EQ(description.rfind("Put a choice to the person and wait for their answer.\n\nFor a decision", 0), 0u);
    EXPECT_NE(description.find("new user input.\n\nExample: {\"question\""), std::string::npos);
    // Neither safe to run beside other calls nor counted as changing anything; the two answers are
    // independent of each other.
    EXPECT_FALSE(tool.is_parallel_safe("{}"));
    EXPECT_FALSE(tool.is_mutating("{}"));
    EXPECT_EQ(tool.input_schema()["required"], nlohmann::ordered_json::array({"question", "options"}));

    auto second = harness.mount(ask_row::plugin());
    EXPECT_FALSE(second) << "a second `ask_user` is refused by the catalogue";
    server.stop();
}

}  // namespace
}  // namespace quorvel::harness
