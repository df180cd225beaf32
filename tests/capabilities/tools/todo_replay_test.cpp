// Rebuilding the todo list: from the conversation and from the session log, with interruptions,
// failed and repeated results, undone turns and plans whose sources went away.
#include "capabilities/tools/todo_replay.hpp"

#include <functional>
#include <set>

#include <gtest/gtest.h>

#include "kernel/message_assembly.hpp"

namespace quorvel::capabilities::tools::todo {
namespace {

namespace ev = kernel::session::ev;
using kernel::Message;
using kernel::Role;

// Two tasks here against one in kOtherPlan, so a size check alone tells which plan is in force: 2
// for this one, 1 for the other.
const std::string kPlan = R"({"todos":[{"content":"read code","status":"completed"},{"content":"fix bug","status":"pending"}]})";
const std::string kOtherPlan = R"({"todos":[{"content":"new plan","status":"pending"}]})";
const std::string kAdd = R"({"action":"add","content":"write test"})";
// Names its task by the number counted from 1, so it needs a list of at least two tasks; on kPlan
// it hits "fix bug".
const std::string kStart2 = R"({"action":"update","id":2,"status":"in_progress"})";

Message call_message(const std::string& id, const std::string& arguments, std::string name = "todowrite") {
    Message m;
    m.role = Role::Assistant;
    m.tool_calls.push_back(kernel::ToolCall{id, std::move(name), arguments});
    return m;
}
// Carries only the call id and the error flag. The id is what ties the answer to its call, so it
// must equal the id given to call_message.
Message result_message(const std::string& id, bool error = false) {
    Message m;
    m.role = Role::Tool;
    m.tool_call_id = id;
    m.is_error = error;
    return m;
}
Message person(std::string text) {
    Message m;
    m.role = Role::User;
    m.text = std::move(text);
    return m;
}

// The plan gives two tasks, the add appends "write test" as number 3, and the update then moves
// number 2 from pending to in progress. Folding in another order would give a different list.
TEST(TodoHistory, FoldsThePlanAndLaterEdits) {
    const std::vector<Message> messages{person("go"), call_message("1", kPlan), result_message("1"),
                                        call_message("2", kAdd, "todo"), result_message("2"),
                                        call_message("3", kStart2), result_message("3")};
    EXPECT_EQ(todos_from_history(messages), (TodoList{{"read code", TodoStatus::Completed},
                                                      {"fix bug", TodoStatus::InProgress},
                                                      {"write test", TodoStatus::Pending}}));
    const std::vector<TodoCall> calls = todo_calls_in(messages);
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[1].call.name, "todo");
}

TEST(TodoHistory, FailedPlansInterruptionsAndUnansweredCalls) {
    std::vector<Message> failed{call_message("1", kPlan), result_message("1"), call_message("2", kOtherPlan),
                                result_message("2", /*error=*/true)};
    EXPECT_EQ(todos_from_history(failed).size(), 2u) << "the failed plan is ignored; the previous one stays";

    // The marker wipes the list even though the plan before it was answered without error.
    std::vector<Message> interrupted{call_message("1", kPlan), result_message("1"),
                                     kernel::message::user_interruption_marker()};
    EXPECT_TRUE(todos_from_history(interrupted).empty());
    // This add has no result message, yet it counts, and it starts from an empty list because the
    // marker cut off the earlier plan.
    interrupted.push_back(call_message("2", kAdd));
    EXPECT_EQ(todos_from_history(interrupted), (TodoList{{"write test", TodoStatus::Pending}})) << "no plan: from empty";

    // The conversation fold differs here from the log replay below, where a plan counts only once
    // its result is logged.
    EXPECT_EQ(todos_from_history({call_message("1", kPlan)}).size(), 2u) << "an unanswered call counts";
}

// Session log records with sequence numbers counted from 1.
struct Log {
    std::vector<EventRecord> records;
    // Numbers records by position, so the record with sequence n sits at index n - 1. The third
    // field is ten times the sequence: record 3 carries 30. Tests use the returned number as a
    // source or batch reference.
    std::uint64_t add(kernel::session::SessionEvent event) {
        const std::uint64_t seq = records.size() + 1;
        records.push_back({std::move(event), seq, seq * 10});
        return seq;
    }
    std::uint64_t call(std::uint64_t turn, std::uint32_t round, const std::string& id, const std::string& arguments) {
        ev::AssistantMessage a;
        a.turn = turn;
        a.round = round;
        a.tool_calls.push_back({"other", "read_file", "{}"});
        a.tool_calls.push_back({id, "todowrite", arguments});
        return add(a);
    }
    // Turn, round and id must all repeat those of the call, since together they identify which
    // call is being answered.
    void result(std::uint64_t turn, std::uint32_t round, const std::string& id, bool error = false) {
        add(ev::ToolResultLogged{turn, round, id, "ok", error, {}});
    }
};

// Follows one log as it grows and replays it after each change. The records are: turn start 1,
// guidance 2, plan 3, its result 4, add 5, its result 6.
TEST(TodoLogReplay, BatchAndListFromAcceptedCalls) {
    Log log;
    log.add(ev::TurnStart{1});
    const std::uint64_t guidance = log.add(ev::UserMessage{1, "detailed guidance", {}});
    const std::uint64_t plan = log.call(1, 1, "p1", R"({"todos":[{"content":"a","status":"pending"}],"source_seqs":[)" +
                                                        std::to_string(guidance) + "]}");
    log.result(1, 1, "p1");
    log.call(1, 2, "e1", kAdd);
    log.result(1, 2, "e1");
    TodoSourceState state = collect_todo_sources(log.records);
    // The batch points at the plan's record, 3, and not at the later add: an edit changes the list
    // but leaves the batch and its linked sources alone. The index 1 matches the plan's place
    // behind read_file.
    EXPECT_EQ(state.batch_seq, plan);
    EXPECT_EQ(state.batch_index, 1u);
    EXPECT_EQ(state.linked_source_seqs, std::vector<std::uint64_t>{guidance});
    EXPECT_EQ(state.todos, (TodoList{{"a", TodoStatus::Pending}, {"write test", TodoStatus::Pending}}));

    log.call(1, 3, "p2", kOtherPlan);
    // Until record 8 answers the plan in record 7, the old list of "a" and "write test" stays,
    // hence two tasks and not one.
    EXPECT_EQ(collect_todo_sources(log.records).todos.size(), 2u) << "a plan without a logged result does not count";
    log.result(1, 3, "p2");
    state = collect_todo_sources(log.records);
    EXPECT_EQ(state.todos, (TodoList{{"new plan", TodoStatus::Pending}}));
    EXPECT_TRUE(state.linked_source_seqs.empty()) << "a plan without sources still forms a batch";
    // The log now holds 8 records, the last being the result, so the plan's own sequence is 8 - 1
    // = 7.
    EXPECT_EQ(state.batch_seq, log.records.size() - 1);

    // With "p2" no longer counting, the replay falls back to the first plan and its add, which
    // again makes two tasks.
    log.result(1, 3, "p2");
    EXPECT_EQ(collect_todo_sources(log.records).todos.size(), 2u) << "a second result marks the call as failed";

    // The flag is false, so the turn itself is kept, but the list, the batch and its index are
    // still reset.
    log.add(ev::Interrupted{1, false});
    state = collect_todo_sources(log.records);
    EXPECT_TRUE(state.todos.empty());
    EXPECT_FALSE(state.batch_seq);
    EXPECT_EQ(state.batch_index, 0u);
}

TEST(TodoLogReplay, DuplicateKeysAndUndoneSources) {
    Log log;
    log.add(ev::TurnStart{2});
    const std::uint64_t undone_source = log.add(ev::UserMessage{2, "guidance that gets undone", {}});
    log.add(ev::Interrupted{2, true});  // the source's turn is undone
    log.add(ev::TurnStart{3});
    const std::uint64_t valid_plan = log.call(3, 1, "p1", kPlan);
    log.result(3, 1, "p1");
    // The call is answered without error, so the only thing against it is its source: record 2
    // belongs to the undone turn 2.
    log.call(3, 2, "p2", R"({"todos":[{"content":"x","status":"pending"}],"source_seqs":[)" +
                             std::to_string(undone_source) + "]}");
    log.result(3, 2, "p2");
    TodoSourceState state = collect_todo_sources(log.records);
    EXPECT_EQ(state.todos.size(), 2u) << "the plan whose source is gone does not count";
    EXPECT_EQ(state.batch_seq, valid_plan) << "the previous plan and its batch are in force";

    // Two calls with the same turn, round and id both stop counting.
    log.call(3, 3, "dup", kAdd);
    log.call(3, 3, "dup", kAdd);
    log.result(3, 3, "dup");
    // Counting one of the twin adds would give 3 tasks and counting both would give 4; 2 shows
    // that neither was applied.
    EXPECT_EQ(collect_todo_sources(log.records).todos.size(), 2u);
}

// The log is read in place; what it gives must be what the replay of the filtered copy gave.
TEST(TodoLogReplay, InPlaceWalkEqualsTheReplayOfTheFilteredCopy) {
    using kernel::session::RewindScope;
    // Builds a one-task plan that names a single source. Its task text differs from the other
    // plans, so the expected contents show whether it was accepted.
    const auto plan_from = [](std::uint64_t source) {
        return R"({"todos":[{"content":"from source","status":"pending"}],"source_seqs":[)" + std::to_string(source) +
               "]}";
    };
    // Expected values are written out per case, so the two walks cannot agree on a wrong answer
    // unnoticed. An empty batch_seq means that no plan is in force; candidates are the messages a
    // new plan could still name.
    struct Case {
        const char* name;
        std::function<Log()> build;
        std::vector<std::string> contents;
        std::optional<std::uint64_t> batch_seq;
        std::vector<std::uint64_t> linked;
        std::vector<std::uint64_t> candidates;
    };
    const Case cases[] = {
        {"an undone turn's plan and source are gone; a later plan names a source past them",
         [&] {
             // Both turns use the call id "p", and the undone one must not clash with the later
             // one. Sequence numbers are not renumbered once turn 1 drops out: the plan stays 8
             // and its source 7.
             Log log;
             log.add(ev::TurnStart{1});                     // 1
             log.add(ev::UserMessage{1, "undone ask", {}});  // 2
             log.call(1, 1, "p", kPlan);                    // 3
             log.result(1, 1, "p");                         // 4
             log.add(ev::Interrupted{1, true});             // 5
             log.add(ev::TurnStart{2});                     // 6
             log.add(ev::UserMessage{2, "real ask", {}});    // 7
             log.call(2, 1, "p", plan_from(7));             // 8
             log.result(2, 1, "p");                         // 9
             log.call(2, 2, "e", kAdd);                     // 10
             log.result(2, 2, "e");                         // 11
             return log;
         },
         {"from source", "write test"}, 8, {7}, {7}},
        {"an interruption that keeps its turn still drops the calls before it",
         [&] {
             // Message 2 stays a candidate because its turn is kept, while the plan in record 3 is
             // dropped. The add then starts an empty list, and since an add is not a plan there is
             // no batch.
             Log log;
             log.add(ev::TurnStart{1});                  // 1
             log.add(ev::UserMessage{1, "ask", {}});      // 2
             log.call(1, 1, "p", plan_from(2));          // 3
             log.result(1, 1, "p");                      // 4
             log.add(ev::Interrupted{1, false});         // 5
             log.add(ev::TurnStart{2});                  // 6
             log.call(2, 1, "e", kAdd);                  // 7
             log.result(2, 1, "e");                      // 8
             log.call(2, 2, "f", kStart2);               // 9: no task 2 after the add
             log.result(2, 2, "f", /*error=*/true);      // 10
             return log;
         },
         {"write test"}, std::nullopt, {}, {2}},
        {"a rewound source no longer carries the plan that names it",
         [&] {
             // The rewind takes back turn 2, which starts at record 5, and with it message 6. Plan
             // "b" names that message, so it does not count despite its good result, and plan "a"
             // in record 3 stays in force with no linked sources.
             Log log;
             log.add(ev::TurnStart{1});                        // 1
             log.add(ev::UserMessage{1, "first ask", {}});      // 2
             log.call(1, 1, "a", kOtherPlan);                  // 3
             log.result(1, 1, "a");                            // 4
             log.add(ev::TurnStart{2});                        // 5
             log.add(ev::UserMessage{2, "taken back", {}});     // 6
             log.add(ev::Rewound{2, 5, RewindScope::Conversation});  // 7
             log.add(ev::TurnStart{3});                        // 8
             log.call(3, 1, "b", plan_from(6));                // 9
             log.result(3, 1, "b");                            // 10
             log.add(ev::UserMessage{3, "   ", {}});            // 11: blank, never a source
             return log;
         },
         {"new plan"}, 3, {}, {2}},
    };
    for (const Case& c : cases) {
        const Log log = c.build();
        const TodoSourceState in_place = collect_todo_sources(log.records);
        // The copy has gaps in its sequence numbers, so a record's position no longer gives its
        // sequence there. Equal results require the replay to go by the stored numbers.
        const TodoSourceState copied = collect_todo_sources(kernel::message::events_without_undone_turns(log.records));
        std::vector<std::string> contents;
        for (const TodoItem& item : in_place.todos) contents.push_back(item.content);
        EXPECT_EQ(contents, c.contents) << c.name;
        EXPECT_EQ(in_place.batch_seq, c.batch_seq) << c.name;
        EXPECT_EQ(in_place.linked_source_seqs, c.linked) << c.name;
        EXPECT_EQ(in_place.todos, copied.todos) << c.name;
        EXPECT_EQ(in_place.batch_seq, copied.batch_seq) << c.name;
        EXPECT_EQ(in_place.batch_index, copied.batch_index) << c.name;
        EXPECT_EQ(in_place.linked_source_seqs, copied.linked_source_seqs) << c.name;

        // The set and the listing must agree on which messages can be sources. UINT64_MAX as the
        // upper bound leaves no message out. Each case ends with one candidate, so the order of
        // the listing is not covered here.
        const std::set<std::uint64_t> seqs = candidate_seqs(log.records);
        EXPECT_EQ(std::vector<std::uint64_t>(seqs.begin(), seqs.end()), c.candidates) << c.name;
        std::vector<std::uint64_t> listed;
        for (const SourceInfo& info : source_candidates(log.records, UINT64_MAX)) listed.push_back(info.seq);
        EXPECT_EQ(listed, c.candidates) << c.name;
    }
}

// Only the end of the last line with visible text decides. Trailing blank lines, spaces and
// carriage returns are skipped, the full-width question mark counts too, and a question on an
// earlier line does not.
TEST(TodoQuestions, LastNonBlankLine) {
    struct Case {
        const char* text;
        bool question;
    };
    const Case cases[] = {
        {"Which file should I change?\n\n", true}, {"这样可以吗？", true}, {"Ready?  \r\n  \r\n", true},
        {"Done. Next?\nI will continue.", false},  {"", false},          {"   \n", false},
    };
    for (const Case& c : cases) EXPECT_EQ(ends_with_question(c.text), c.question) << c.text;
}

}  // namespace
}  // namespace quorvel::capabilities::tools::todo
