// Questions to the handle's driver: ids, answers, releases, time-outs, the payload and the outcome.
#include "harness/handle/questions.hpp"

#include <algorithm>
#include <thread>
#include <nlohmann/json.hpp>

#include "base/async/runtime.hpp"
#include "capabilities/tools/request_user_input_tool.hpp"
#include "capabilities/tools/user_input_answers.hpp"
#include "harness/handle/tool_driver.hpp"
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
    // Members are destroyed in reverse order, so the runtime goes last, after the channel, the
    // shared state and the agent that its tasks work with.
    async::Runtime rt{async::RuntimeOptions{2}};
    // The sender goes into each `HandleShared`; the receiver stays here as the driver's end. The
    // channel outlives a change of time-out, so events sent through an earlier `HandleShared` can
    // still be read.
    std::pair<EventSender, EventReceiver> channel = async::make_unbounded_channel<frontend::FrontEndEvent>();
    std::shared_ptr<HandleShared> shared;
    std::shared_ptr<plexus::UserQuestions> questions;
    AgentRef lead;

    void SetUp() override {
        HarnessFixture::SetUp();
        lead = make("lead");
        use_timeout(std::chrono::seconds(0));
    }
    // Replaces the shared state and the service built on it as a pair, so call it before asking:
    // questions already asked stay with the previous `HandleShared`. The new one has nothing
    // pending and hands out ids from 1. Zero seconds means no time limit.
    void use_timeout(std::chrono::seconds timeout, Clock& clock = system_clock()) {
        shared = std::make_shared<HandleShared>(channel.first, root, timeout, clock);
        questions = questions_service(shared);
    }

    // Runs `op` as a task of the agent's realm; the receiver gets its value.
    template <typename T>
    async::OneshotReceiver<T> start(const AgentRef& agent, async::Task<T> op) {
        // The sender moves into the spawned task and the receiver is returned at once, so several
        // questions can be open together. The agent's context around `op` is what tells the
        // service who is asking.
        auto [sender, receiver] = async::make_oneshot<T>();
        rt.spawn(run_scoped(agent->context(), std::move(op), std::move(sender)));
        // Names from a structured binding are not moved implicitly on return, so the move is
        // written out.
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
        // The loop has no limit of its own, so call this where a request is certain to come. By
        // the time the request is seen its question is registered, so a test can then answer,
        // cancel or release it without a race.
        std::optional<frontend::FrontEndEvent> event;
        while (!(event = channel.second.try_recv())) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        auto* request = std::get_if<frontend::Request>(&*event);
        // The `ASSERT_` macros need a void function. An event of another kind marks the test as
        // failed and gives an empty request instead.
        EXPECT_NE(request, nullptr);
        return request ? *request : frontend::Request{};
    }
    // Takes the event it finds, and looks just once. The result means something after `wait` has
    // shown that the asking task is over, since before that a request could still be on its way.
    bool no_event_waiting() { return !channel.second.try_recv(); }

    async::OneshotReceiver<Outcome> ask(const AgentRef& agent, plexus::UserQuestion question,
                                        std::optional<std::string> call_id = std::nullopt) {
        return start(agent, questions->ask_for_call(std::move(question), std::move(call_id)));
    }
};

// No options, no member name and nothing to authorize, which makes it a free-text question.
plexus::UserQuestion question(std::string text) { return plexus::UserQuestion{std::move(text), {}, {}, {}}; }

// The `declined` member is required: without it an answer counts as none, whatever else it holds.
json typed(std::string text) { return json{{"declined", false}, {"text", std::move(text)}}; }

TEST_F(HandleDriverTest, TwoQuestionsGetConsecutiveIdsAndAreAnsweredInEitherOrder) {
    auto first = ask(lead, question("first?"));
    auto second = ask(lead, question("second?"));
    std::map<std::string, std::uint64_t> ids;
    for (int i = 0; i < 2; ++i) {
        frontend::Request request = next_request();
        EXPECT_EQ(request.kind, "request_user_input");
        // The two tasks run concurrently, so either request may come first. Keying by the
        // question's text finds the right id in both cases.
        ids[request.payload.get()["question"].get<std::string>()] = request.question_id;
    }
    // Checked before the lookups below, because `operator[]` would quietly add a missing question
    // with id 0.
    ASSERT_EQ(ids.size(), 2u);
    // The ids are 1 and 2 in some order: the difference is 1, the smaller is 1, and the counter
    // ends at 3.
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
    // The first answer uses up the pending entry, so the second is refused whether or not the
    // asker has read its outcome yet, and "yes" is not overwritten.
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

    // The release goes by the agent's full name, "team/helper", while the payload shows just the
    // last part, "helper".
    shared->release_for("team/helper");  // the member was interrupted
    EXPECT_EQ(wait(theirs), Outcome(Outcome::NoAnswer{}));
    EXPECT_FALSE(shared->answer_question(requests["member?"].question_id, typed("late")));
    EXPECT_TRUE(shared->answer_question(requests["lead?"].question_id, typed("still here")));
    EXPECT_EQ(wait(mine), Outcome(Outcome::Answered{"still here"}));
}

TEST_F(HandleDriverTest, CancellingTheAgentEndsItsQuestion) {
    auto asked = ask(lead, question("wait?"));
    // Waiting for the request puts the cancellation after the registration. Cancelled earlier, the
    // question would end without being sent, which is the separate case at the end of this test.
    const std::uint64_t id = next_request().question_id;
    agent::set_status(*lead, AgentStatus::Working);
    ASSERT_TRUE(agent::cancel(*lead));
    EXPECT_EQ(wait(asked), Outcome(Outcome::NoAnswer{}));
    EXPECT_FALSE(shared->answer_question(id, typed("late")));
    // The outcome alone would not show that the entry was removed; one left behind would still
    // accept a late answer.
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
    // The entry exists as soon as the driver can see the request, so even an immediate answer
    // finds its question.
    EXPECT_EQ(shared->pending.lock()->count(id), 1u);
    shared->release_all();
    EXPECT_EQ(wait(asked), Outcome(Outcome::NoAnswer{}));
    EXPECT_FALSE(shared->answer_question(id, typed("late")));
}

TEST_F(HandleDriverTest, AnUnansweredQuestionTimesOut) {
    // This uses the system clock, so the test really waits for about a second. The late answer is
    // refused because the time-out also removes the entry.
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
    // The first request was taken off the channel before this, otherwise `no_event_waiting` below
    // would find it and fail.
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

    // Each part shows up differently in the payload: the options give mode "single", the name
    // joins the header, and the subject becomes a bare `authorization_required` without its tool
    // name or arguments.
    plexus::UserQuestion q{"Which one?", {{"A", "first"}, {"B", "second"}}, "helper",
                           plexus::QuestionAbout{"bash", "{}", "bash::ls"}};
    auto outcome = ask(lead, q, "call-7");
    frontend::Request request = next_request();
    // Comparing the dumped text also pins the order of the members, which a comparison of JSON
    // objects would not.
    EXPECT_EQ(request.payload.get().dump(),
              R"({"question":"Which one?","header":"Question · helper","mode":"single","options":[)"
              R"({"label":"A","description":"first"},{"label":"B","description":"second"}],"custom":true,)"
              R"("question_call_id":"call-7","authorization_required":true})");
    EXPECT_EQ(request.payload.get()["question_call_id"], "call-7");
    EXPECT_EQ(request.payload.get()["authorization_required"], true);
    EXPECT_TRUE(shared->answer_question(request.question_id, json{{"declined", false}, {"selected", {"B"}}}));
    EXPECT_EQ(wait(outcome), Outcome(Outcome::Answered{"B"}));

    // `ask` reduces the outcome to an optional text: an answer keeps its words, anything else
    // becomes `nullopt`.
    auto text = start(lead, service->ask(question("name?")));
    EXPECT_TRUE(shared->answer_question(next_request().question_id, typed("Ada")));
    EXPECT_EQ(wait(text), std::optional<std::string>("Ada"));

    // A `question_error` is a failure with a reason as an outcome, but through `ask` the reason
    // "no screen" is lost and the caller sees the same as no answer.
    auto failed = start(lead, service->ask(question("broken?")));
    EXPECT_TRUE(shared->answer_question(next_request().question_id, json{{"question_error", "no screen"}}));
    EXPECT_EQ(wait(failed), std::nullopt);
}

// The question tool asking through the handle, as a tool call of the agent does.
class HandleToolQuestionTest : public HandleDriverTest {
protected:
    // The running calls hold a reference to this tool, so each test waits for its calls to end
    // before the fixture is destroyed.
    capabilities::tools::RequestUserInputTool tool;

    async::OneshotReceiver<kernel::ToolResult> call(std::string arguments, std::string call_id,
                                                    async::CancelToken cancel = async::CancelToken()) {
        // The asker is tied to the `HandleShared` current at this moment, so a later `use_timeout`
        // does not affect a call already started.
        kernel::ToolContext context{"/", nullptr, std::move(cancel), std::move(call_id),
                                    std::make_shared<HandleAsker>(shared)};
        // The lambda captures nothing and takes its values as parameters, which are kept in the
        // coroutine frame. Captures would live in the lambda object, which is gone once `call`
        // returns while the task may still run.
        auto run = [](capabilities::tools::RequestUserInputTool& t, std::string args,
                      kernel::ToolContext ctx) -> async::Task<kernel::ToolResult> {
            co_return co_await t.execute(std::move(args), ctx);
        };
        return start(lead, run(tool, std::move(arguments), std::move(context)));
    }
};

// Its sleeps end at once: every time-out on it has already passed.
class ElapsedClock final : public Clock {
public:
    WallTime wall_now() const override { return {}; }
    MonoTime mono_now() const override { return {}; }
    // Returning at once lets the 300-second limit used below run out immediately, although both
    // clock readings stand still.
    void sleep_for(std::chrono::nanoseconds) override {}
};

TEST_F(HandleToolQuestionTest, ConcurrentCallsAnsweredOutOfOrderEachGetTheirOwnAnswer) {
    auto first = call(R"({"question":"first?","header":"1"})", "call-1");
    auto second = call(R"({"question":"second?","header":"2"})", "call-2");
    std::map<std::string, std::uint64_t> ids;
    for (int i = 0; i < 2; ++i) {
        frontend::Request request = next_request();
        // Keyed by the call id, which is how a driver can tell which tool call a question belongs
        // to.
        ids[request.payload.get()["question_call_id"].get<std::string>()] = request.question_id;
    }
    ASSERT_EQ(ids.size(), 2u);
    EXPECT_TRUE(shared->answer_question(ids["call-2"], typed("two")));
    EXPECT_TRUE(shared->answer_question(ids["call-1"], typed("one")));
    EXPECT_EQ(wait(second).output, R"(User answered: "two")");
    EXPECT_EQ(wait(first).output, R"(User answered: "one")");
    EXPECT_TRUE(shared->pending.lock()->empty());
}

TEST_F(HandleToolQuestionTest, AQuestionNobodyAnswersIsDeclinedAndLeavesNothingPending) {
    // Compared whole, so a time-out, a cancelled call and a release must all give the very same
    // result.
    const kernel::ToolResult declined{{}, std::string(capabilities::tools::kNoAnswerProvided), {}, false};

    ElapsedClock clock;
    // The clock is passed by reference, so it is declared first and has to outlive the call that
    // is timed by it.
    use_timeout(std::chrono::seconds(300), clock);
    auto timed_out = call(R"({"question":"quick?","header":"q"})", "c1");
    EXPECT_EQ(wait(timed_out), declined);
    EXPECT_TRUE(shared->pending.lock()->empty());
    // The request was sent although the time ran out. Reading it here also clears the channel;
    // otherwise the next `next_request` would return this old id instead of the one for "c2".
    EXPECT_FALSE(shared->answer_question(next_request().question_id, typed("late")));

    // Without a limit, the next two calls can end just by the cancellation and the release under
    // test.
    use_timeout(std::chrono::seconds(0));
    async::CancelToken dropped;
    // The call gets a copy of the token that shares its state, so cancelling `dropped` reaches the
    // running call.
    auto cancelled = call(R"({"question":"wait?","header":"w"})", "c2", dropped);
    const std::uint64_t id = next_request().question_id;
    dropped.cancel();
    EXPECT_EQ(wait(cancelled), declined);
    EXPECT_TRUE(shared->pending.lock()->empty());
    EXPECT_FALSE(shared->answer_question(id, typed("late")));

    auto released = call(R"({"question":"later?","header":"l"})", "c3");
    (void)next_request();
    shared->release_all();
    EXPECT_EQ(wait(released), declined);
}

TEST_F(HandleToolQuestionTest, WithoutADriverQuestionsAreNotSupported) {
    // Closed before the call, the driver makes the tool report an error, unlike a question that
    // was asked and then released, which counts as declined.
    shared->close_driver();
    auto asked = call(R"({"question":"anyone?","header":"a"})", "c1");
    const kernel::ToolResult result = wait(asked);
    EXPECT_EQ(result.output, "Interactive questions are not supported in this environment.");
    EXPECT_TRUE(result.is_error);
    EXPECT_TRUE(no_event_waiting());
    EXPECT_TRUE(shared->pending.lock()->empty());
}

TEST(HandleQuestionPayload, ModeHeaderAndMarkers) {
    const plexus::UserQuestion plain{"Go on?", {}, {}, {}};
    EXPECT_EQ(question_payload(plain, std::nullopt).dump(),
              R"({"question":"Go on?","header":"Question","mode":"text","options":[],"custom":true})");

    // An empty description is kept as "" rather than left out, so each option has the same two
    // members.
    const plexus::UserQuestion choice{"Pick", {{"A", "first"}, {"B", ""}}, "helper", {}};
    EXPECT_EQ(question_payload(choice, "c1").dump(),
              R"({"question":"Pick","header":"Question · helper","mode":"single","options":[{"label":"A",)"
              R"("description":"first"},{"label":"B","description":""}],"custom":true,"question_call_id":"c1"})");

    // The marker depends on there being a subject at all, even one whose last field is empty.
    // Without a call id the key is absent, not null.
    const plexus::UserQuestion about{"Allow?", {}, {}, plexus::QuestionAbout{"bash", "{}", std::nullopt}};
    ordered_json payload = question_payload(about, std::nullopt);
    EXPECT_EQ(payload["authorization_required"], true);
    EXPECT_FALSE(payload.contains("question_call_id"));
}

TEST(HandleQuestionAnswer, EveryShapeOfAnswer) {
    // Each variant below changes one member of this valid answer, so a refusal can be traced to
    // that member.
    const json valid_pending = {{"pending_question", "goal-question-v1"}, {"id", 7}, {"question", {{"question", "Ship it?"}}}};
    json wrong_marker = valid_pending;
    wrong_marker["pending_question"] = "goal-question-v2";
    json zero_id = valid_pending;
    zero_id["id"] = 0;
    json huge_id = valid_pending;
    // 2^53 is 9007199254740992, one more than the largest id accepted. Beyond that limit a JSON
    // reader that keeps numbers as doubles can no longer tell neighbouring integers apart.
    huge_id["id"] = std::uint64_t{1} << 53;
    json bad_question = valid_pending;
    bad_question["question"] = {{"question", "Pick"}, {"mode", "multiple"}};

    capabilities::tools::PendingUserQuestion parked{"goal-question-v1", 7, ordered_json{{"question", "Ship it?"}}};
    struct Case {
        std::string name;
        std::optional<json> answer;
        Outcome expected;
    };
    // The cases fix the precedence. A textual `question_error` needs no `declined` beside it; one
    // that is not text is ignored. Then `declined` must be present and false, and a text wins over
    // a selection: "typed" with "A" selected gives "typed". Of several selections the first
    // counts, and images that cannot be read void the whole answer, its text included.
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
    // `ask_for_call` is not overridden, so the test below runs the inherited version on this fixed
    // answer.
    async::Task<std::optional<std::string>> ask(plexus::UserQuestion) override { co_return answer; }
};

TEST(UserQuestionsDefault, AskForCallUsesAsk) {
    FixedQuestions questions;
    questions.answer = "sure";
    EXPECT_EQ(run_async(questions.ask_for_call(question("q"), "c1")), Outcome(Outcome::Answered{"sure"}));
    questions.answer.reset();
    EXPECT_EQ(run_async(questions.ask_for_call(question("q"), std::nullopt)), Outcome(Outcome::NoAnswer{}));
}

}  // namespace
}  // namespace quorvel::harness::handle
