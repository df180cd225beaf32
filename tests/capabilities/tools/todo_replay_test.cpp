// Rebuilding the todo list: from the conversation and from the session log, with interruptions,
// failed and repeated results, undone turns and plans whose sources went away.
#include "capabilities/tools/todo_replay.hpp"

#include <gtest/gtest.h>

namespace quorvel::capabilities::tools::todo {
namespace {

namespace ev = kernel::session::ev;
using kernel::Message;
using kernel::Role;

const std::string kPlan = R"({"todos":[{"content":"read code","status":"completed"},{"content":"fix bug","status":"pending"}]})";
const std::string kOtherPlan = R"({"todos":[{"content":"new plan","status":"pending"}]})";
const std::string kAdd = R"({"action":"add","content":"write test"})";
const std::string kStart2 = R"({"action":"update","id":2,"status":"in_progress"})";

Message call_message(const std::string& id, const std::string& arguments, std::string name = "todowrite") {
    Message m;
    m.role = Role::Assistant;
    m.tool_calls.push_back(kernel::ToolCall{id, std::move(name), arguments});
    return m;
}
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

    std::vector<Message> interrupted{call_message("1", kPlan), result_message("1"),
                                     kernel::message::user_interruption_marker()};
    EXPECT_TRUE(todos_from_history(interrupted).empty());
    interrupted.push_back(call_message("2", kAdd));
    EXPECT_EQ(todos_from_history(interrupted), (TodoList{{"write test", TodoStatus::Pending}})) << "no plan: from empty";

    EXPECT_EQ(todos_from_history({call_message("1", kPlan)}).size(), 2u) << "an unanswered call counts";
}

// Session log records with sequence numbers counted from 1.
struct Log {
    std::vector<EventRecord> records;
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
    void result(std::uint64_t turn, std::uint32_t round, const std::string& id, bool error = false) {
        add(ev::ToolResultLogged{turn, round, id, "ok", error, {}});
    }
};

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
    EXPECT_EQ(state.batch_seq, plan);
    EXPECT_EQ(state.batch_index, 1u);
    EXPECT_EQ(state.linked_source_seqs, std::vector<std::uint64_t>{guidance});
    EXPECT_EQ(state.todos, (TodoList{{"a", TodoStatus::Pending}, {"write test", TodoStatus::Pending}}));

    log.call(1, 3, "p2", kOtherPlan);
    EXPECT_EQ(collect_todo_sources(log.records).todos.size(), 2u) << "a plan without a logged result does not count";
    log.result(1, 3, "p2");
    state = collect_todo_sources(log.records);
    EXPECT_EQ(state.todos, (TodoList{{"new plan", TodoStatus::Pending}}));
    EXPECT_TRUE(state.linked_source_seqs.empty()) << "a plan without sources still forms a batch";
    EXPECT_EQ(state.batch_seq, log.records.size() - 1);

    log.result(1, 3, "p2");
    EXPECT_EQ(collect_todo_sources(log.records).todos.size(), 2u) << "a second result marks the call as failed";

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
    EXPECT_EQ(collect_todo_sources(log.records).todos.size(), 2u);
}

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
