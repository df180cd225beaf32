// A goal's question left unanswered for 120 seconds becomes a goal question (or is refused when the
// store is full), through the runtime's handle with a manual clock.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "coding/runtime/goal_questions.hpp"
#include "coding/runtime/question_expiry.hpp"
#include "coding/runtime/goal_questions_fixture.hpp"

namespace quorvel::coding::runtime {
namespace {

namespace expiry_gq = goal_questions_testing;

// The call id travels inside the arguments. It links the request to its tool call, so a later
// ToolCallFinished for the same id resolves it.
nlohmann::ordered_json expiry_question(const std::string& call) {
    return nlohmann::ordered_json{{"question", "Which colour?"}, {"header", "Colour"}, {"mode", "text"},
                                  {"question_call_id", call}};
}

// Asks the person through the engine and waits until the runtime shows the request.
void expiry_ask_person(expiry_gq::QuestionRuntime& runtime, std::uint64_t number, const std::string& call) {
    // A failed ASSERT returns from this helper alone; the calling test still runs on.
    ASSERT_TRUE(runtime.runtime->script->push(
        harness::frontend::Request{"request_user_input", config::OrderedJsonValue(expiry_question(call)), number}));
    // Events are used up as far as the request itself, so a later settled_events() starts after
    // it. A test that then finds one UserInputRequest knows it is a new one, not this one.
    for (;;) {
        auto event = runtime.runtime->next_event();
        ASSERT_TRUE(event) << "the request was never shown";
        if (const auto* shown = std::get_if<live::UserInputRequest>(&*event); shown && shown->request == number) return;
    }
}

// Answers come in the order they were sent, over the whole run so far. A withdrawn request also
// appears here, as an answer whose value is null.
std::vector<harness::frontend::Answer> expiry_engine_answers(expiry_gq::QuestionRuntime& runtime) {
    std::vector<harness::frontend::Answer> answers;
    for (const auto& command : runtime.runtime->script->commands())
        if (const auto* answer = std::get_if<harness::frontend::Answer>(&command)) answers.push_back(*answer);
    return answers;
}

std::vector<std::string> expiry_notices(const std::vector<LiveEvent>& events) {
    std::vector<std::string> texts;
    for (const auto& notice : expiry_gq::events_of<live::Notice>(events)) texts.push_back(notice.text);
    return texts;
}

TEST(QuestionExpiry, AnUnansweredQuestionBecomesAGoalQuestionAndTheTurnRunsOn) {
    // The three settings are the stored questions to start with, whether a goal is set, and the
    // ids that will be drawn. 0x2a is 42, the id expected below.
    expiry_gq::QuestionRuntime runtime({std::nullopt, true, {0x2a}});
    expiry_ask_person(runtime, 7, "c1");
    EXPECT_EQ(runtime.runtime->phase(), RuntimePhase::AwaitingAnswer);

    // 119 seconds is one short of the limit, so nothing may be listed or answered yet.
    runtime.runtime->clock.advance(std::chrono::seconds(119));
    EXPECT_TRUE(runtime.listed_ids().empty());
    EXPECT_TRUE(expiry_engine_answers(runtime).empty());

    // 119 + 1 = 120: reaching the limit exactly already counts as expired.
    runtime.runtime->clock.advance(std::chrono::seconds(1));
    EXPECT_EQ(runtime.listed_ids(), std::vector<std::uint64_t>{42});
    const auto answers = expiry_engine_answers(runtime);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].question_id, 7u);
    // The engine is answered under its own request number, 7, while the person will answer under
    // 42. The value hands over the new id and the full question, so the turn need not wait for the
    // person.
    EXPECT_EQ(answers[0].value.get(), (nlohmann::json{{"pending_question", "goal-question-v1"},
                                                      {"id", 42},
                                                      {"question", nlohmann::json(expiry_question("c1"))}}));

    // Request 7 was read off by expiry_ask_person, so the single request left here is the goal
    // question shown under its new id. The old number is resolved, and a notice names the command
    // for answering.
    const auto events = runtime.settled_events();
    const auto shown = expiry_gq::events_of<live::UserInputRequest>(events);
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].request, 42u);
    EXPECT_EQ(shown[0].arguments->get()["goal_question_pending"], true);
    const auto resolved = expiry_gq::events_of<live::UserInputResolved>(events);
    ASSERT_EQ(resolved.size(), 1u);
    EXPECT_EQ(resolved[0].request, 7u);
    EXPECT_EQ(expiry_notices(events), std::vector<std::string>{question_expired_notice(42)});
    EXPECT_NE(question_expired_notice(42).find("/goal answer 42 <回答>"), std::string::npos);
    EXPECT_EQ(runtime.runtime->phase(), RuntimePhase::Running);

    // The new goal question is answered like any other.
    RuntimeAnswer<void> answered = runtime.answer_text(42, "blue");
    // The streamed text is evaluated on failure alone, so error() is not called on a successful
    // answer.
    EXPECT_TRUE(answered) << answered.error().display();
}

// Request 7 has already been answered by turning into goal question 42, so releasing has just
// request 8 left to withdraw. A null answer for 7 or 42 would break the expectation.
TEST(QuestionExpiry, ReleasingWithdrawsOnlyTheTurnsOwnRequestsNotTheGoalQuestions) {
    expiry_gq::QuestionRuntime runtime({std::nullopt, true, {0x2a}});
    expiry_ask_person(runtime, 7, "c1");
    runtime.runtime->clock.advance(std::chrono::seconds(120));
    ASSERT_EQ(runtime.listed_ids(), std::vector<std::uint64_t>{0x2a});
    expiry_ask_person(runtime, 8, "c2");
    runtime.runtime->send_unanswered(command::Release{runtime.runtime->generation()});
    // The withdrawals are sent while the runtime shuts down, so the command list is read after the
    // end.
    runtime.runtime->wait_ended();
    std::vector<std::uint64_t> withdrawn;
    for (const auto& answer : expiry_engine_answers(runtime))
        if (answer.value.get().is_null()) withdrawn.push_back(answer.question_id);
    EXPECT_EQ(withdrawn, std::vector<std::uint64_t>{8});
}

// Request 9 is asked at 0 s and due at 120 s; request 4 is asked at 30 s and due at 150 s. The
// clock then jumps to 180 s, past both. Number 4 goes first and takes the first id, 0x51, although
// 9 has waited longer.
TEST(QuestionExpiry, TwoExpiringInOnePassGoInRequestNumberOrder) {
    expiry_gq::QuestionRuntime runtime({std::nullopt, true, {0x51, 0x52}});
    expiry_ask_person(runtime, 9, "c9");
    runtime.runtime->clock.advance(std::chrono::seconds(30));
    expiry_ask_person(runtime, 4, "c4");
    runtime.runtime->clock.advance(std::chrono::seconds(150));
    EXPECT_EQ(runtime.listed_ids(), (std::vector<std::uint64_t>{0x51, 0x52}));
    const auto answers = expiry_engine_answers(runtime);
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0].question_id, 4u);
    EXPECT_EQ(answers[0].value.get()["id"], 0x51);
    EXPECT_EQ(answers[1].question_id, 9u);
    EXPECT_EQ(answers[1].value.get()["id"], 0x52);
    EXPECT_EQ(expiry_notices(runtime.settled_events()),
              (std::vector<std::string>{question_expired_notice(0x51), question_expired_notice(0x52)}));
    EXPECT_EQ(runtime.runtime->phase(), RuntimePhase::Running);
}

// The "nine" set already fills the store to kGoalQuestionLimit. The expired question must not push
// out a stored one or be shown again; the engine gets an error object instead, and the turn still
// returns to Running.
TEST(QuestionExpiry, AFullStoreAnswersWithTheQuestionErrorAndKeepsNothing) {
    expiry_gq::QuestionRuntime runtime({"nine", true, {0x77}});
    ASSERT_EQ(runtime.listed_ids().size(), kGoalQuestionLimit);
    expiry_ask_person(runtime, 3, "c-full");
    runtime.runtime->clock.advance(std::chrono::seconds(120));
    EXPECT_EQ(runtime.listed_ids().size(), kGoalQuestionLimit);
    const auto answers = expiry_engine_answers(runtime);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].question_id, 3u);
    EXPECT_EQ(answers[0].value.get(),
              (nlohmann::json{{"question_error", "The pending question limit was reached. Do not repeat questions; "
                                                 "work independently or explain what is blocked."}}));
    const auto events = runtime.settled_events();
    EXPECT_EQ(expiry_notices(events), std::vector<std::string>{std::string(kQuestionLimitNotice)});
    EXPECT_TRUE(expiry_gq::events_of<live::UserInputRequest>(events).empty());
    EXPECT_EQ(runtime.runtime->phase(), RuntimePhase::Running);
}

TEST(QuestionExpiry, AWithdrawnRequestExpiresWithoutAnyEvent) {
    expiry_gq::QuestionRuntime runtime({std::nullopt, true, {0x2a}});
    expiry_ask_person(runtime, 7, "c1");
    ASSERT_TRUE(runtime.runtime->script->push(harness::frontend::ToolCallFinished{"c1", "{}", {}, false}));
    // The withdrawal must be handled before the clock moves, or the request could still be waiting
    // when its deadline passes.
    const auto withdrawn = expiry_gq::events_of<live::UserInputResolved>(runtime.runtime->events_through(9));
    ASSERT_EQ(withdrawn.size(), 1u);
    EXPECT_EQ(withdrawn[0].request, 7u);
    runtime.runtime->clock.advance(std::chrono::seconds(121));
    EXPECT_TRUE(runtime.listed_ids().empty());
    // The tool call has already finished, so the engine must not receive a late answer for it.
    EXPECT_TRUE(expiry_engine_answers(runtime).empty());
    const auto events = runtime.settled_events();
    EXPECT_TRUE(expiry_notices(events).empty());
    EXPECT_TRUE(expiry_gq::events_of<live::UserInputRequest>(events).empty());
}

TEST(QuestionExpiry, WithoutAGoalAQuestionWaitsWithoutDeadline) {
    expiry_gq::QuestionRuntime runtime({std::nullopt, false, {0x2a}});
    expiry_ask_person(runtime, 7, "c1");
    // Five times the limit passes, and the runtime still awaits the person: the deadline depends
    // on a goal being set.
    runtime.runtime->clock.advance(std::chrono::seconds(600));
    EXPECT_TRUE(runtime.listed_ids().empty());
    EXPECT_TRUE(expiry_engine_answers(runtime).empty());
    EXPECT_EQ(runtime.runtime->phase(), RuntimePhase::AwaitingAnswer);
}

TEST(QuestionExpiry, ANewIdTheStoreAlreadyHoldsIsDrawnAgain) {
    // 61 is a rebuilt goal question: the first draw repeats it, the second is new.
    expiry_gq::QuestionRuntime runtime({"two", true, {61, 0x63}});
    expiry_ask_person(runtime, 7, "c7");
    runtime.runtime->clock.advance(std::chrono::seconds(120));
    const auto listed = runtime.listed();
    // Two stored questions plus the new one make three. The stored 61 must keep its own arguments
    // ("c1"); accepting the repeated draw would have put "c7" under an id already in use.
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_EQ(listed[0]->id, 61u);
    EXPECT_EQ(listed[0]->arguments.get()["question_call_id"], "c1");
    EXPECT_EQ(listed[2]->id, 0x63u);
    EXPECT_EQ(listed[2]->arguments.get()["question_call_id"], "c7");
}

TEST(QuestionExpiry, IdsComeFromTheUuidTailKeptToWhatAStoredRecordReadsBack) {
    GoalQuestionRegistry store;
    store.pending[5] = GoalQuestion{5, {}, 0};
    struct Case {
        std::vector<std::string> uuids;
        std::uint64_t id;
    };
    // An id is the low 53 bits of the UUID: 48 from the last group and 5 from the group before.
    // The 8000 in the first case therefore drops out and leaves 12, while all ones give 2^53 - 1,
    // the end of the range in which a double holds every integer exactly.
    const Case cases[] = {
        {{"00000000-0000-4000-8000-00000000000c"}, 12},
        // zero and an id the store holds are drawn again
        {{"00000000-0000-4000-0000-000000000000", "00000000-0000-4000-0000-000000000005",
          "00000000-0000-4000-0000-000000000006"}, 6},
        {{"ffffffff-ffff-4fff-bfff-ffffffffffff"}, (std::uint64_t{1} << 53) - 1},
    };
    for (const Case& c : cases) {
        std::size_t next = 0;
        // at() throws when more UUIDs are drawn than the case lists, and the count check below
        // catches a draw that stopped too early.
        const UuidSource source = [&] { return c.uuids.at(next++); };
        EXPECT_EQ(draw_goal_question_id(store, source), c.id) << c.uuids.front();
        EXPECT_EQ(next, c.uuids.size());
    }
}

}  // namespace
}  // namespace quorvel::coding::runtime
