// Questions to the handle's driver: ids, answers, releases, time-outs, the payload and the outcome.
#include "harness/handle/questions.hpp"

#include <algorithm>
#include <thread>
#include <nlohmann/json.hpp>

#include "base/async/runtime.hpp"
#include "harness/fixture.hpp"
#include "plexus/scope.hpp"

namespace quorvel::harness::handle {
namespace {

using namespace testing;
using nlohmann::json;
using nlohmann::ordered_json;
using Outcome = plexus::QuestionOutcome;

// Plays the driver: questions arrive as `Request` events on the channel and are answered through
// the broker.
class HandleDriverTest : public HarnessFixture {
protected:
    async::Runtime rt{async::RuntimeOptions{2}};
    std::pair<EventSender, EventReceiver> channel = async::make_unbounded_channel<frontend::FrontEndEvent>();
    std::shared_ptr<HandleShared> shared;
    std::shared_ptr<plexus::UserQuestions> questions;
    AgentRef lead;

    void SetUp() override {
        HarnessFixture::SetUp();
        lead = make("lead");
        use_timeout(std::chrono::seconds(0));
    }
    void use_timeout(std::chrono::seconds timeout) {
        shared = std::make_shared<HandleShared>(channel.first, root, timeout);
        questions = questions_service(shared);
    }

    // Runs `op` as a task of the agent's realm; the receiver gets its value.
    template <typename T>
    async::OneshotReceiver<T> start(const AgentRef& agent, async::Task<T> op) {
        auto [sender, receiver] = async::make_oneshot<T>();
        rt.spawn(run_scoped(agent->context(), std::move(op), std::move(sender)));
        return std::move(receiver);
    }
    template <typename T>
    T wait(async::OneshotReceiver<T>& receiver) {
        auto got = rt.block_on(receiver.recv());
        EXPECT_TRUE(got);
        return std::move(*got);
    }
    // Polls rather than awaiting the channel: the driver side needs no task of its own.
    frontend::Request next_request() {
        std::optional<frontend::FrontEndEvent> event;
        while (!(event = channel.second.try_recv())) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        auto* request = std::get_if<frontend::Request>(&*event);
        EXPECT_NE(request, nullptr);
        return request ? *request : frontend::Request{};
    }
    bool no_event_waiting() { return !channel.second.try_recv(); }

    async::OneshotReceiver<Outcome> ask(const AgentRef& agent, plexus::UserQuestion question,
                                        std::optional<std::string> call_id = std::nullopt) {
        return start(agent, questions->ask_for_call(std::move(question), std::move(call_id)));
    }
};

plexus::UserQuestion question(std::string text) { return plexus::UserQuestion{std::move(text), {}, {}, {}}; }

json typed(std::string text) { return json{{"declined", false}, {"text", std::move(text)}}; }

TEST_F(HandleDriverTest, TwoQuestionsGetConsecutiveIdsAndAreAnsweredInEitherOrder) {
    auto first = ask(lead, question("first?"));
    auto second = ask(lead, question("second?"));
    std::map<std::string, std::uint64_t> ids;
    for (int i = 0; i < 2; ++i) {
        frontend::Request request = next_request();
        EXPECT_EQ(request.kind, "request_user_input");
        ids[request.payload.get()["question"].get<std::string>()] = request.question_id;
    }
    ASSERT_EQ(ids.size(), 2u);
    EXPECT_EQ(std::max(ids["first?"], ids["second?"]) - std::min(ids["first?"], ids["second?"]), 1u);
    EXPECT_EQ(std::min(ids["first?"], ids["second?"]), 1u);

    EXPECT_TRUE(shared->answer_question(ids["second?"], typed("two")));
    EXPECT_EQ(wait(second), Outcome(Outcome::Answered{"two"}));
    EXPECT_TRUE(shared->answer_question(ids["first?"], typed("one")));
    EXPECT_EQ(wait(first), Outcome(Outcome::Answered{"one"}));
    EXPECT_EQ(shared->next_question_id.load(), 3u);
}

TEST_F(HandleDriverTest, AnsweringTheSameIdTwiceIsNotDelivered) {
    auto asked = ask(lead, question("once?"));
    const std::uint64_t id = next_request().question_id;
    EXPECT_TRUE(shared->answer_question(id, typed("yes")));
    EXPECT_FALSE(shared->answer_question(id, typed("again")));
    EXPECT_EQ(wait(asked), Outcome(Outcome::Answered{"yes"}));
    EXPECT_FALSE(shared->answer_question(99, typed("never asked")));
}

TEST_F(HandleDriverTest, ReleasingTheAskingAgentEndsOnlyItsQuestions) {
    AgentRef member = make("team/helper", "lead");
    auto mine = ask(lead, question("lead?"));
    auto theirs = ask(member, question("member?"));
    std::map<std::string, frontend::Request> requests;
    for (int i = 0; i < 2; ++i) {
        frontend::Request request = next_request();
        requests[request.payload.get()["question"].get<std::string>()] = request;
    }
    // A member's question names the member; the lead's does not.
    EXPECT_EQ(requests["member?"].payload.get()["asking_member"], "helper");
    EXPECT_FALSE(requests["lead?"].payload.get().contains("asking_member"));

    shared->release_for("team/helper");  // the member was interrupted
    EXPECT_EQ(wait(theirs), Outcome(Outcome::NoAnswer{}));
    EXPECT_FALSE(shared->answer_question(requests["member?"].question_id, typed("late")));
    EXPECT_TRUE(shared->answer_question(requests["lead?"].question_id, typed("still here")));
    EXPECT_EQ(wait(mine), Outcome(Outcome::Answered{"still here"}));
}

TEST_F(HandleDriverTest, CancellingTheAgentEndsItsQuestion) {
    auto asked = ask(lead, question("wait?"));
    const std::uint64_t id = next_request().question_id;
    agent::set_status(*lead, AgentStatus::Working);
    ASSERT_TRUE(agent::cancel(*lead));
    EXPECT_EQ(wait(asked), Outcome(Outcome::NoAnswer{}));
    EXPECT_FALSE(shared->answer_question(id, typed("late")));
    EXPECT_TRUE(shared->pending.lock()->empty());

    // Still cancelled: the next question is neither registered nor sent.
    auto again = ask(lead, question("again?"));
    EXPECT_EQ(wait(again), Outcome(Outcome::NoAnswer{}));
    EXPECT_TRUE(no_event_waiting());
    EXPECT_TRUE(shared->pending.lock()->empty());
}

TEST_F(HandleDriverTest, WithoutATimeOutAQuestionWaitsUntilReleased) {
    auto asked = ask(lead, question("forever?"));
    const std::uint64_t id = next_request().question_id;
    EXPECT_EQ(shared->pending.lock()->count(id), 1u);
    shared->release_all();
    EXPECT_EQ(wait(asked), Outcome(Outcome::NoAnswer{}));
    EXPECT_FALSE(shared->answer_question(id, typed("late")));
}

TEST_F(HandleDriverTest, AnUnansweredQuestionTimesOut) {
    use_timeout(std::chrono::seconds(1));
    auto asked = ask(lead, question("quick?"));
    const std::uint64_t id = next_request().question_id;
    EXPECT_EQ(wait(asked), Outcome(Outcome::NoAnswer{}));
    EXPECT_FALSE(shared->answer_question(id, typed("too late")));
    EXPECT_TRUE(shared->pending.lock()->empty());
}

TEST_F(HandleDriverTest, ClosingTheDriverAnswersNothing) {
    auto waiting = ask(lead, question("before close?"));
    (void)next_request();
    shared->close_driver();
    EXPECT_EQ(wait(waiting), Outcome(Outcome::NoAnswer{}));

    // Once closed, questions end at once without a request.
    auto after = ask(lead, question("after close?"));
    EXPECT_EQ(wait(after), Outcome(Outcome::NoAnswer{}));
    EXPECT_TRUE(no_event_waiting());
    EXPECT_TRUE(shared->pending.lock()->empty());
}

TEST_F(HandleDriverTest, TheRequestCarriesThePayloadAndAskGivesOnlyAnswers) {
    auto& service = questions;
    EXPECT_EQ(service->describe(), "the connected driver");

    plexus::UserQuestion q{"Which one?", {{"A", "first"}, {"B", "second"}}, "helper",
                           plexus::QuestionAbout{"bash", "{}", "bash::ls"}};
    auto outcome = ask(lead, q, "call-7");
    frontend::Request request = next_request();
    EXPECT_EQ(request.payload.get().dump(),
              R"({"question":"Which one?","header":"Question · helper","mode":"single","options":[)"
              R"({"label":"A","description":"first"},{"label":"B","description":"second"}],"custom":true,)"
              R"("question_call_id":"call-7","authorization_required":true})");
    EXPECT_EQ(request.payload.get()["question_call_id"], "call-7");
    EXPECT_EQ(request.payload.get()["authorization_required"], true);
    EXPECT_TRUE(shared->answer_question(request.question_id, json{{"declined", false}, {"selected", {"B"}}}));
    EXPECT_EQ(wait(outcome), Outcome(Outcome::Answered{"B"}));

    auto text = start(lead, service->ask(question("name?")));
    EXPECT_TRUE(shared->answer_question(next_request().question_id, typed("Ada")));
    EXPECT_EQ(wait(text), std::optional<std::string>("Ada"));

    auto failed = start(lead, service->ask(question("broken?")));
    EXPECT_TRUE(shared->answer_question(next_request().question_id, json{{"question_error", "no screen"}}));
    EXPECT_EQ(wait(failed), std::nullopt);
}

TEST(HandleQuestionPayload, ModeHeaderAndMarkers) {
    const plexus::UserQuestion plain{"Go on?", {}, {}, {}};
    EXPECT_EQ(question_payload(plain, std::nullopt).dump(),
              R"({"question":"Go on?","header":"Question","mode":"text","options":[],"custom":true})");

    const plexus::UserQuestion choice{"Pick", {{"A", "first"}, {"B", ""}}, "helper", {}};
    EXPECT_EQ(question_payload(choice, "c1").dump(),
              R"({"question":"Pick","header":"Question · helper","mode":"single","options":[{"label":"A",)"
              R"("description":"first"},{"label":"B","description":""}],"custom":true,"question_call_id":"c1"})");

    const plexus::UserQuestion about{"Allow?", {}, {}, plexus::QuestionAbout{"bash", "{}", std::nullopt}};
    ordered_json payload = question_payload(about, std::nullopt);
    EXPECT_EQ(payload["authorization_required"], true);
    EXPECT_FALSE(payload.contains("question_call_id"));
}

TEST(HandleQuestionAnswer, EveryShapeOfAnswer) {
    const json valid_pending = {{"pending_question", "goal-question-v1"}, {"id", 7}, {"question", {{"question", "Ship it?"}}}};
    json wrong_marker = valid_pending;
    wrong_marker["pending_question"] = "goal-question-v2";
    json zero_id = valid_pending;
    zero_id["id"] = 0;
    json huge_id = valid_pending;
    huge_id["id"] = std::uint64_t{1} << 53;
    json bad_question = valid_pending;
    bad_question["question"] = {{"question", "Pick"}, {"mode", "multiple"}};

    PendingUserQuestion parked{"goal-question-v1", 7, ordered_json{{"question", "Ship it?"}}};
    struct Case {
        std::string name;
        std::optional<json> answer;
        Outcome expected;
    };
    const std::vector<Case> cases{
        {"no answer", std::nullopt, Outcome::NoAnswer{}},
        {"null", json(nullptr), Outcome::NoAnswer{}},
        {"question error", json{{"question_error", "no screen"}}, Outcome::Failed{"no screen"}},
        {"question error not text", json{{"question_error", 5}, {"declined", false}, {"text", "x"}}, Outcome::Answered{"x"}},
        {"declined", json{{"declined", true}, {"text", "ignored"}}, Outcome::NoAnswer{}},
        {"text before selection", json{{"declined", false}, {"text", "typed"}, {"selected", {"A"}}}, Outcome::Answered{"typed"}},
        {"first selected", json{{"declined", false}, {"selected", {"A", "B"}}}, Outcome::Answered{"A"}},
        {"nothing chosen", json{{"declined", false}}, Outcome::NoAnswer{}},
        {"no declined member", json{{"selected", {"A"}}}, Outcome::NoAnswer{}},
        {"unreadable images", json{{"declined", false}, {"text", "x"}, {"images", {{{"data", "AA"}}}}}, Outcome::NoAnswer{}},
        {"plain text", json("yes"), Outcome::NoAnswer{}},
        {"pending", valid_pending, Outcome::Parked{parked}},
        {"pending with another marker", wrong_marker, Outcome::NoAnswer{}},
        {"pending with id 0", zero_id, Outcome::NoAnswer{}},
        {"pending with id past 2^53 - 1", huge_id, Outcome::NoAnswer{}},
        {"pending whose question does not read", bad_question, Outcome::NoAnswer{}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(read_question_answer(c.answer), c.expected);
    }
}

// The seam's shared default turns `ask` into an outcome.
class FixedQuestions final : public plexus::UserQuestions {
public:
    std::optional<std::string> answer;
    std::string describe() const override { return "fixed"; }
    async::Task<std::optional<std::string>> ask(plexus::UserQuestion) override { co_return answer; }
};

TEST(UserQuestionsDefault, AskForCallUsesAsk) {
    FixedQuestions questions;
    questions.answer = "sure";
    EXPECT_EQ(run_async(questions.ask_for_call(question("q"), "c1")), Outcome(Outcome::Answered{"sure"}));
    questions.answer.reset();
    EXPECT_EQ(run_async(questions.ask_for_call(question("q"), std::nullopt)), Outcome(Outcome::NoAnswer{}));
}

// ---- the question records ----

TEST(RequestUserInputRecords, ParseRequest) {
    using request_user_input::parse_request;
    struct Case {
        std::string name;
        std::string arguments;
        std::vector<std::string> headers;  // of the questions read; empty: an error is expected
        bool several = false;
        std::string error;
    };
    const std::string q = R"({"question":"Q","header":"H","options":[{"label":"a"}]})";
    const std::vector<Case> cases{
        {"header from a short question", R"({"question":"  Deploy now?  \n more","options":[{"label":"y"},{"label":"n"}]})",
         {"Deploy now?"}, false, ""},
        {"header from the first non-blank line", "{\"question\":\"\\r\\n   \\r\\nabcdefghijklmnopqrstuvwxyz\"}",
         {"abcdefghijklmnopqrstuvwx\u2026"}, false, ""},
        {"exactly 24 characters get no ellipsis", R"({"question":"abcdefghijklmnopqrstuvwx"})", {"abcdefghijklmnopqrstuvwx"}, false, ""},
        {"a blank header is derived too", R"({"question":"Why?","header":"   "})", {"Why?"}, false, ""},
        {"the array wins over top-level fields", R"({"question":"top","header":"T","questions":[)" + q + "]}", {"H"}, false, ""},
        {"five questions send four", R"({"questions":[)" + q + "," + q + "," + q + "," + q + ",7]}", {"H", "H", "H", "H"}, true, ""},
        {"text mode with options", R"({"question":"Q","header":"H","mode":"text","options":[{"label":"a"}]})", {"H"}, false, ""},
        {"not JSON", "{", {}, false, "invalid request_user_input arguments: "},
        {"empty array", R"({"questions":[]})", {}, false, "request_user_input: `questions` must be a non-empty array"},
        {"bad element", R"({"questions":[{"question":"Q","mode":"sometimes"}]})", {}, false,
         "invalid question in `questions`: unknown variant `sometimes`"},
        {"multiple without options", R"({"question":"Q","mode":"multiple","options":[]})", {}, false,
         "request_user_input: single/multiple mode requires a non-empty `options` array"},
        {"no header and no question text", R"({"question":"   "})", {}, false,
         "invalid request_user_input arguments: missing field `header`"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto parsed = parse_request(c.arguments);
        if (c.headers.empty()) {
            ASSERT_FALSE(parsed);
            EXPECT_EQ(parsed.error().to_string().rfind(c.error, 0), 0u) << parsed.error().to_string();
            continue;
        }
        ASSERT_TRUE(parsed) << parsed.error().to_string();
        std::vector<std::string> headers;
        for (const UserInputRequest& r : parsed->questions) headers.push_back(r.header);
        EXPECT_EQ(headers, c.headers);
        EXPECT_EQ(parsed->several, c.several);
    }
    auto inferred = parse_request(R"({"question":"Pick","options":[{"label":"a","description":"first"}]})");
    ASSERT_TRUE(inferred);
    EXPECT_EQ(inferred->questions[0],
              (UserInputRequest{"Pick", "Pick", UserInputMode::single, {{"a", "first"}}, true}));
}

TEST(RequestUserInputRecords, WrittenForms) {
    UserInputResponse response{false, {"A"}, std::nullopt, {}};
    EXPECT_EQ(to_json(response).dump(), R"({"declined":false,"selected":["A"],"text":null})");
    response.images.push_back({"image/png", "AA"});
    EXPECT_EQ(to_json(response).dump(),
              R"({"declined":false,"selected":["A"],"text":null,"images":[{"media_type":"image/png","data":"AA"}]})");
    auto back = UserInputResponse::deserialize(json(to_json(response)));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, response);

    PendingUserQuestion pending{"goal-question-v1", 3, ordered_json{{"question", "Q"}}};
    EXPECT_EQ(to_json(pending).dump(), R"({"pending_question":"goal-question-v1","id":3,"question":{"question":"Q"}})");

    EXPECT_EQ(to_json(ApprovalRequest{"c1", "bash", "{}", std::nullopt, false}).dump(),
              R"({"call_id":"c1","tool":"bash","args":"{}"})");
    EXPECT_EQ(to_json(ApprovalRequest{"c1", "bash", "{}", "why", true}).dump(),
              R"({"call_id":"c1","tool":"bash","args":"{}","reason":"why","allow_all_bash":true})");
    EXPECT_EQ(to_json(ApprovalResponse::allow_all()).dump(), R"({"decision":"allow","remember":true,"grant_scope":"all"})");
    EXPECT_EQ(to_json(ApprovalResponse::deny()).dump(), R"({"decision":"deny","remember":false})");
}

TEST(RequestUserInputRecords, ApprovalAnswers) {
    struct Case {
        json answer;
        ApprovalDecision expected;
    };
    const std::vector<Case> cases{
        {json{{"decision", "allow"}}, ApprovalDecision::AllowOnce},
        {json{{"decision", "allow"}, {"remember", true}}, ApprovalDecision::AllowAlways},
        {json{{"decision", "allow"}, {"remember", true}, {"grant_scope", "all"}}, ApprovalDecision::AllowAll},
        {json{{"decision", "allow"}, {"remember", true}, {"grant_scope", "bash"}}, ApprovalDecision::AllowAlways},
        {json{{"decision", "allow"}, {"remember", "yes"}}, ApprovalDecision::AllowOnce},  // wrong type: absent
        {json{{"decision", "allow_always"}}, ApprovalDecision::AllowAlways},
        {json{{"decision", "always_allow"}}, ApprovalDecision::Deny},
        {json{{"decision", "allow"}, {"save_project_rule", true}}, ApprovalDecision::Deny},
        {json::object(), ApprovalDecision::Deny},
        {json(nullptr), ApprovalDecision::Deny},
        {json("allow"), ApprovalDecision::Deny},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer.dump());
        EXPECT_EQ(ApprovalResponse::from_json(c.answer).decision_kind(), c.expected);
    }
}

}  // namespace
}  // namespace quorvel::harness::handle
