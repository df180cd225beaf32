// Goal questions through the runtime's handle: rebuilt from a session log, listed, answered as new
// input with the reply metadata, and closed with one note in the log.
#include <gtest/gtest.h>

#include <functional>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "coding/runtime/goal_questions.hpp"
#include "coding/runtime/goal_questions_answer.hpp"
#include "coding/runtime/runtime_state.hpp"
#include "coding/runtime/goal_questions_fixture.hpp"

namespace quorvel::coding::runtime {
namespace {

namespace gqt = goal_questions_testing;

// A fresh runtime is started over each named log and asked for its open questions. The expected
// ids are in ascending order, not in the order of asking: "nine" asks 19 first and 11 last, so the
// limit of eight drops 11 and the list runs from 12 to 19.
TEST(GoalQuestions, RebuildFromTheSessionLogKeepsWhatIsStillOpen) {
    struct Case {
        const char* fixture;
        std::vector<std::uint64_t> pending;
    };
    const Case cases[] = {
        // nine asked (ids 19 down to 11): the first eight in log order
        {"nine", {12, 13, 14, 15, 16, 17, 18, 19}},
        // closed by integer ids before and after the asking; "12", -12, 12.5 and a non-list close nothing
        {"closed", {12, 14}},
        // 31: its note came in a turn without a user message; 32: answered in a user message, then
        // asked again; 34: answered by a note in a turn with a user message, later asks stay closed
        {"replies", {31, 32}},
        // the turn that asked 41 was summarised by a compaction
        {"compacted", {42}},
        // an error result, a result without "pending", another tool and an unknown call add nothing
        {"results", {54}},
    };
    for (const Case& c : cases) {
        gqt::QuestionRuntime runtime({c.fixture});
        EXPECT_EQ(runtime.listed_ids(), c.pending) << c.fixture;
    }
}

// The pending mark belongs to the published event alone. The stored question keeps the arguments
// as they were asked, because they are later sent back as part of the reply metadata.
TEST(GoalQuestions, RebuiltQuestionsAreShownMarkedAndKeepTheirArguments) {
    gqt::QuestionRuntime runtime({"two"});
    const auto listed = runtime.listed();
    // The size is asserted before the elements are read, as an index past the end would be
    // undefined behaviour.
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0]->arguments.get()["question_call_id"], "c1");
    EXPECT_FALSE(listed[0]->arguments.get().contains("goal_question_pending"));
    const auto shown = gqt::events_of<live::UserInputRequest>(runtime.runtime->queued_events());
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0].request, 61u);
    EXPECT_EQ(shown[1].request, 62u);
    EXPECT_EQ(shown[0].kind, "request_user_input");
    EXPECT_EQ(shown[0].arguments->get()["goal_question_pending"], true);
    EXPECT_EQ(shown[0].arguments->get()["question_call_id"], "c1");
}

TEST(GoalQuestions, RebuildRecordsTheAnsweredIdsAndDropsEntriesAddedBeforeIt) {
    GoalQuestionRegistry registry;
    // Id 34 is chosen because the log answers it: an entry put in before the rebuild must not
    // bring an answered question back.
    registry.pending[34] = GoalQuestion{34, config::OrderedJsonValue(nlohmann::ordered_json::object()), 0};
    goal_questions::rebuild_from_events(registry, gqt::fixture_events("replies"));
    EXPECT_TRUE(registry.loaded);
    // 32 is absent although it was answered once, since the later asking opened it again.
    EXPECT_EQ(registry.answered_ids, std::vector<std::uint64_t>{34});
    EXPECT_FALSE(registry.pending.contains(34));
    // 32 was answered in a user message and then asked again: the later asking is the one kept.
    ASSERT_TRUE(registry.pending.contains(32));
    EXPECT_EQ(registry.pending.at(32).arguments.get()["question_call_id"], "c4");
}

// Marking an object without the key appends it at the end, an existing key is overwritten in its
// place, and arguments that are not an object pass through unchanged. The comparison is on the
// compact text, so the order of the keys is part of the check.
TEST(GoalQuestions, MarkingAndPendingEntries) {
    struct Case {
        const char* arguments;
        const char* marked;
    };
    const Case cases[] = {
        {R"({"question":"?"})", R"({"question":"?","goal_question_pending":true})"},
        {R"({"goal_question_pending":false,"q":1})", R"({"goal_question_pending":true,"q":1})"},
        {R"([1,2])", R"([1,2])"},
    };
    for (const Case& c : cases) {
        const auto marked = goal_questions::mark_goal_question_call(kernel::ToolCall{"1", "request_user_input", c.arguments});
        EXPECT_EQ(json::dump_compact(marked.get()), c.marked) << c.arguments;
    }
    // Entries go in as 9, 3, 5 and come out as 3, 9. Question 5 has its answered flag set and is
    // left out, so it is not offered for a second answer.
    GoalQuestionRegistry registry;
    registry.pending[9] = GoalQuestion{9, config::OrderedJsonValue(nlohmann::ordered_json{{"question", "b"}}), 0};
    registry.pending[3] = GoalQuestion{3, config::OrderedJsonValue(nlohmann::ordered_json{{"question", "a"}}), 0};
    registry.pending[5] = GoalQuestion{5, config::OrderedJsonValue(nlohmann::ordered_json{{"question", "c"}}), 1};
    const std::vector<kernel::ToolCall> expected{
        {"3", "request_user_input", R"({"question":"a","goal_question_pending":true})"},
        {"9", "request_user_input", R"({"question":"b","goal_question_pending":true})"}};
    EXPECT_EQ(goal_questions::pending_entries(registry), expected);
}

// Of the announced ids 2, 4 and 7, just 4 is still pending. The sink therefore gets 2 and 7 in
// ascending order, then one message without an id. The set ends up empty all the same, so 4 is
// dropped from it without a message of its own.
TEST(GoalQuestions, WithdrawingUnpendingAnnouncementsEmptiesTheAnnouncedSet) {
    GoalQuestionRegistry registry;
    registry.pending[4] = GoalQuestion{4, {}, 0};
    std::vector<std::optional<std::uint64_t>> sent;
    goal_questions::QuestionMessageSink sink = [&](std::optional<std::uint64_t> id) { sent.push_back(id); };
    std::set<std::uint64_t> announced{7, 4, 2};
    goal_questions::withdraw_unpending(&sink, announced, registry, true);
    EXPECT_EQ(sent, (std::vector<std::optional<std::uint64_t>>{2, 7, std::nullopt}));
    EXPECT_TRUE(announced.empty());
    announced = {1};
    // Without a sink nothing can be sent, but the set still has to be emptied.
    goal_questions::withdraw_unpending(nullptr, announced, registry, true);
    EXPECT_TRUE(announced.empty());
}

// Answers in a `responses` list are numbered from Q1, and a single bare answer gets no number.
// Selected options come first, one per line, followed by the text. Text made of blanks counts as
// none, and a declined answer ignores whatever was selected or typed.
TEST(GoalQuestions, ReplyTextHasOneLinePerResponse) {
    struct Case {
        const char* answer;
        const char* text;
    };
    const Case cases[] = {
        {R"({"responses":[{"declined":true,"selected":[],"text":null},{"declined":false,"selected":["A"],"text":"because"}]})",
         "Q1: No answer (declined).\nQ2: A\nbecause"},
        {R"({"declined":false,"selected":[],"text":"  \t "})", ""},
        {R"({"declined":false,"selected":["X","Y"],"text":null})", "X\nY"},
        {R"({"declined":true,"selected":["X"],"text":"ignored"})", "No answer (declined)."},
    };
    for (const Case& c : cases) EXPECT_EQ(goal_questions::reply_text(nlohmann::json::parse(c.answer)), c.text) << c.answer;
}

// Follows one answer all the way: command, prompt to the engine, removal from the list, and the
// event that tells front ends to close the request.
TEST(GoalQuestions, AnAnswerIsDeliveredAsInputWithTheReplyMetadata) {
    gqt::QuestionRuntime runtime({"two"});
    auto pending = runtime.send_answer(61, nlohmann::json::parse(
        R"({"responses":[{"declined":true,"selected":[],"text":null},{"declined":false,"selected":["A"],"text":"because"}]})"));
    auto answered = runtime.runtime->wait(pending);
    ASSERT_TRUE(answered);
    EXPECT_TRUE(*answered) << answered->error().display();

    std::optional<harness::frontend::PromptWithOrigin> prompt;
    // The engine may have received other commands as well, so the script is searched by type and
    // the last match is kept.
    for (const auto& command : runtime.runtime->script->commands())
        if (const auto* sent = std::get_if<harness::frontend::PromptWithOrigin>(&command)) prompt = *sent;
    ASSERT_TRUE(prompt);
    EXPECT_EQ(prompt->text, "Q1: No answer (declined).\nQ2: A\nbecause");
    // The origin string carries the metadata as JSON. It holds the id and the original question
    // next to the reply, which ties the new input to what was asked.
    const auto metadata = nlohmann::ordered_json::parse(prompt->origin);
    EXPECT_EQ(metadata["goal_question_reply"], "v1");
    EXPECT_EQ(metadata["id"], 61);
    EXPECT_EQ(metadata["question"]["question_call_id"], "c1");
    EXPECT_EQ(metadata["note"], std::string(kGoalQuestionReplyNote));

    // Just the answered question leaves the list, and 62 stays open. One resolved event for 61
    // must have been published.
    EXPECT_EQ(runtime.listed_ids(), std::vector<std::uint64_t>{62});
    const auto resolved = gqt::events_of<live::UserInputResolved>(runtime.runtime->queued_events());
    ASSERT_EQ(resolved.size(), 1u);
    EXPECT_EQ(resolved[0].request, 61u);
}

// An answer goes through two steps: the question is marked as answered, then the reply is
// delivered. A second answer in between is refused, and a delivery that fails takes the mark back.
TEST(GoalQuestions, ASecondAnswerIsBusyAndAFailedDeliveryOpensTheQuestionAgain) {
    gqt::QuestionRuntime runtime({"two", false, {}, false});
    const nlohmann::json yes{{"declined", false}, {"selected", nlohmann::json::array()}, {"text", "yes"}};
    // Both are queued before the runtime runs, hence before the first one's delivery: the second
    // finds the question answered.
    auto first = runtime.send_answer(61, yes);
    // Its own receiver belongs to this answer, so it can be awaited before the first one below.
    auto second = runtime.send_answer(61, yes);
    runtime.runtime->start();
    auto second_answer = runtime.runtime->wait(second);
    ASSERT_TRUE(second_answer);
    ASSERT_FALSE(*second_answer);
    // The result is busy and not a stale request, because the question is still known while its
    // first answer is under way.
    EXPECT_EQ(second_answer->error(), RuntimeError::busy());
    auto first_answer = runtime.runtime->wait(first);
    ASSERT_TRUE(first_answer);
    EXPECT_TRUE(*first_answer);

    // An unreadable session reference makes the delivery fail without stopping the runtime.
    RuntimeAnswer<void> failed = runtime.answer_text(62, "see @[x](quorvel-session:nothex/id)");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), RuntimeError::Kind::SessionReferenceUnavailable);
    EXPECT_EQ(runtime.listed_ids(), std::vector<std::uint64_t>{62});
    // The mark is back at 0. Were it left set, the retry below would be refused as busy and the
    // question could never be answered.
    EXPECT_EQ(runtime.listed()[0]->answered, 0);
    RuntimeAnswer<void> again = runtime.answer_text(62, "green");
    EXPECT_TRUE(again) << again.error().display();
    EXPECT_TRUE(runtime.listed_ids().empty());
}

// The log "two" asks 61 and 62, so 63 is an id the runtime does not know. The error names the id
// that was sent.
TEST(GoalQuestions, AnUnknownIdIsAStaleRequest) {
    gqt::QuestionRuntime runtime({"two"});
    RuntimeAnswer<void> answered = runtime.answer_text(63, "x");
    ASSERT_FALSE(answered);
    EXPECT_EQ(answered.error(), RuntimeError::stale_request(63));
}

// An outcome may arrive after the runtime has moved on to another generation. Here 7 is not the
// current one, so the report about 61 is refused and both questions stay open.
TEST(GoalQuestions, AnOutcomeOfAnotherGenerationIsStale) {
    gqt::QuestionRuntime runtime({"two"});
    auto answer = runtime.runtime->ask<void>([](Reply<void> reply) {
        return command::GoalAnswerOutcome{7, 61, RuntimeAnswer<void>(), std::move(reply)};
    });
    ASSERT_TRUE(answer);
    ASSERT_FALSE(*answer);
    EXPECT_EQ(answer->error(), RuntimeError::stale_request(61));
    EXPECT_EQ(runtime.listed_ids(), (std::vector<std::uint64_t>{61, 62}));
}

TEST(GoalQuestions, ClosingCommitsOneNoteAndResolvesTheUnansweredQuestions) {
    gqt::QuestionRuntime holder({"two"});
    // A state of its own around the same agent tree, so that closing can be watched directly.
    auto channels = new_runtime_channels();
    auto [wakeup_sender, wakeup_receiver] = async::make_unbounded_channel<WakeupRequest>();
    RuntimeState state(std::move(channels.runtime), std::move(wakeup_receiver));
    state.app = holder.app;
    // 70 is marked as answered with its delivery outstanding, while 61 and 62 still wait for an
    // answer. The note has to name all three, but just the two unanswered ones get a resolved
    // event.
    for (std::uint64_t id : {61, 62, 70}) {
        state.goal_questions.pending[id] = GoalQuestion{id, {}, id == 70 ? std::uint8_t{1} : std::uint8_t{0}};
        state.open_requests[id] = "request_user_input";
    }
    // An open approval is not a goal question. It must still be there after closing, which shows
    // that the open requests are not simply cleared.
    state.open_requests[5] = "approval";
    state.goal_questions.aliases[900] = 61;
    // Taken before closing, so the later comparison counts just what `close` itself appends.
    const std::size_t before = harness::session::log_len(*holder.agent->session());

    goal_questions::close(state);

    const auto log = harness::session::log_events(*holder.agent->session());
    ASSERT_EQ(log.size(), before + 1);
    const auto* note = std::get_if<kernel::session::ev::Injected>(&log.back().event);
    ASSERT_NE(note, nullptr);
    EXPECT_EQ(note->origin.kind, kernel::session::InjectionOrigin::Kind::Reminder);
    // The exact text matters because a rebuild reads the ids back from this note, as the end of
    // the test does.
    EXPECT_EQ(note->text, R"({"goal_questions_closed":[61,62,70],"reason":"user cancelled goal; not an answer or approval"})");
    EXPECT_TRUE(state.goal_questions.pending.empty());
    EXPECT_TRUE(state.goal_questions.aliases.empty());
    EXPECT_EQ(state.open_requests, (std::map<std::uint64_t, std::string>{{5, "approval"}}));
    std::vector<std::uint64_t> resolved;
    // `close` has already returned, so its events are waiting in the channel and it can be drained
    // without blocking.
    while (auto event = channels.front_end.live_events.try_recv())
        if (const auto* done = std::get_if<live::UserInputResolved>(&*event)) resolved.push_back(done->request);
    EXPECT_EQ(resolved, (std::vector<std::uint64_t>{61, 62}));

    // A second close finds nothing and writes nothing.
    goal_questions::close(state);
    EXPECT_EQ(harness::session::log_len(*holder.agent->session()), before + 1);

    // The closed questions do not come back from the log.
    GoalQuestionRegistry rebuilt;
    // `log` was read after the first close and so ends with the note. The rebuild sees 61 and 62
    // being asked, then closed by it.
    goal_questions::rebuild_from_events(rebuilt, log);
    EXPECT_TRUE(rebuilt.pending.empty());
}

// Stopping and clearing the goal must leave the same traces: an empty list, one note and a
// resolved event per question.
TEST(GoalQuestions, StopAndClearEmptyTheStoreWithOneNote) {
    struct Case {
        const char* name;
        // The reply handle exists only once `ask` has made it, so a case stores how to build its
        // command and not a finished one.
        std::function<RuntimeCommandVariant(std::uint64_t, Reply<void>)> command;
    };
    const Case cases[] = {
        {"stop", [](std::uint64_t generation, Reply<void> reply) -> RuntimeCommandVariant {
             return command::Stop{generation, std::move(reply)};
         }},
        {"clear", [](std::uint64_t generation, Reply<void> reply) -> RuntimeCommandVariant {
             return command::ClearGoal{generation, std::move(reply)};
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The second option makes the goal active.
        gqt::QuestionRuntime runtime({"two", true});
        ASSERT_EQ(runtime.listed_ids(), (std::vector<std::uint64_t>{61, 62}));
        // Measured after the listing, so that entries written during start-up are not counted as
        // closing notes.
        const std::size_t before = harness::session::log_len(*runtime.agent->session());
        const std::uint64_t generation = runtime.runtime->generation();
        auto done = runtime.runtime->ask<void>([&](Reply<void> reply) { return c.command(generation, std::move(reply)); });
        // Two things are required: an answer arrived in time, and it reports success. The message
        // keeps the two failures apart.
        ASSERT_TRUE(done && *done) << (done && !*done ? done->error().display() : "no answer");

        EXPECT_TRUE(runtime.listed_ids().empty());
        const auto log = harness::session::log_events(*runtime.agent->session());
        ASSERT_EQ(log.size(), before + 1) << "one closing note";
        const auto* note = std::get_if<kernel::session::ev::Injected>(&log.back().event);
        ASSERT_NE(note, nullptr);
        EXPECT_EQ(note->text, R"({"goal_questions_closed":[61,62],"reason":"user cancelled goal; not an answer or approval"})");
        std::vector<std::uint64_t> resolved;
        for (const auto& event : gqt::events_of<live::UserInputResolved>(runtime.settled_events()))
            resolved.push_back(event.request);
        EXPECT_EQ(resolved, (std::vector<std::uint64_t>{61, 62}));
    }
}

// Compactions that nest, touch or leave gaps: only the turns some compaction covers lose their questions.
TEST(GoalQuestions, RebuildSkipsExactlyTheTurnsCompactionsCover) {
    namespace ev = kernel::session::ev;
    std::vector<kernel::session::EventRecord> events;
    auto add = [&](kernel::session::SessionEvent event) {
        // The size is read before the append, so sequence numbers start at 1. With five events a
        // turn, turn 1 holds 1 to 5, turn 2 holds 6 to 10, and turn 6 ends at 30.
        events.push_back(kernel::session::EventRecord{std::move(event), events.size() + 1, 1000});
    };
    // Turn t starts at seq 5t-4 and asks question 70+t.
    for (std::uint64_t turn = 1; turn <= 6; ++turn) {
        // The same call id appears in the assistant's tool call and in its result, which links the
        // two.
        const std::string call = "q" + std::to_string(turn);
        add(ev::TurnStart{turn});
        add(ev::UserMessage{turn, "go", {}});
        ev::AssistantMessage asked;
        asked.turn = turn;
        asked.tool_calls.push_back(kernel::ToolCall{call, "request_user_input", R"({"question":"Which?"})"});
        add(std::move(asked));
        ev::ToolResultLogged result;
        result.turn = turn;
        result.call_id = call;
        // The result is JSON text whose `pending` object carries the question, so turn 3 yields id
        // 73.
        result.content = R"({"pending":{"pending_question":"goal-question-v1","id":)" + std::to_string(70 + turn) +
                         R"(,"question":{"question":"Which?","header":"H","mode":"text","question_call_id":")" + call +
                         R"("}}})";
        add(std::move(result));
        ev::TurnEnd ended;
        ended.turn = turn;
        add(std::move(ended));
    }
    // (0,7] covers turns 1 and 2, (2,5] nests inside it, (7,12] touches it and covers turn 3,
    // (20,22] covers turn 5; turns 4 and 6 stay.
    for (auto [from, through] : {std::pair<std::uint64_t, std::uint64_t>{2, 5}, {0, 7}, {20, 22}, {7, 12}})
        add(ev::Compacted{6, through, "summary", from});

    // The compactions were added out of order, with the nested one first. A turn is covered when
    // its start lies in a range, even if the range ends inside the turn: turn 2 starts at 6 and
    // (0,7] is enough. Turns 4 and 6 start at 16 and 26, outside every range, which leaves 74 and
    // 76.
    GoalQuestionRegistry registry;
    goal_questions::rebuild_from_events(registry, events);
    std::vector<std::uint64_t> pending;
    for (const auto& entry : registry.pending) pending.push_back(entry.first);
    EXPECT_EQ(pending, (std::vector<std::uint64_t>{74, 76}));
}

}  // namespace
}  // namespace quorvel::coding::runtime
