// The resumed session's todo note, from hand-written histories and sidecar files.
#include "coding/parts/todo_resume_note.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "../../base/temp_dir.hpp"
#include "capabilities/session/todo_sidecar.hpp"

namespace quorvel::coding::parts {
namespace {

namespace cs = capabilities::session;
using kernel::Message;

Message resume_person(std::string text) {
    Message m;
    m.text = std::move(text);
    return m;
}
Message resume_todo_reply(std::uint64_t turn, std::uint32_t round, std::string id, std::string arguments) {
    Message m;
    m.role = kernel::Role::Assistant;
    m.tool_calls.push_back({std::move(id), "todowrite", std::move(arguments)});
    kernel::MessageMeta meta;
    meta.turn_id = turn;
    meta.round = round;
    m.meta = meta;
    return m;
}
// Answers the call with the same id. With the error flag set, that call must not change the list.
Message resume_result(std::string id, bool error = false) {
    Message m;
    m.role = kernel::Role::Tool;
    m.tool_call_id = std::move(id);
    m.is_error = error;
    return m;
}
// Texts go into the JSON without escaping, so callers must pass contents that are already escaped.
std::string resume_plan(const std::vector<std::pair<std::string, std::string>>& items) {
    std::string out = R"({"todos":[)";
    for (std::size_t i = 0; i < items.size(); ++i)
        out += (i ? "," : "") + std::string(R"({"content":")") + items[i].first + R"(","status":")" +
               items[i].second + R"("})";
    return out + "]}";
}

constexpr const char* kResumeId = "s-resume";

TEST(TodoResumeNote, FromHistoryAndSidecar) {
    // The doubled backslash puts a JSON line-break escape between 50 x and 50 y. The expected note
    // has 50 x and 30 y: the break is removed and the text is cut at 80 characters.
    const std::string long_item = std::string(50, 'x') + "\\n" + std::string(50, 'y');
    struct Case {
        const char* name;
        std::vector<Message> history;
        std::optional<cs::TodoSidecar> sidecar;
        std::optional<std::string> expected;
    };
    // In the two-update case the plan holds read, fix and test. Update id 2 counts from 1 and so
    // moves "fix" to in progress, and the add appends "doc" as pending, giving 1, 1 and 2. With
    // five in progress and three pending, in-progress items go first, four lines are shown, and
    // the remaining 8 - 4 = 4 are summed up in the last line. The sidecar at turn 3, round 1
    // already covers the call "before", so "one" stays pending and just "after" is applied.
    const std::vector<Case> cases = {
        {"nothing recorded", {resume_person("hi")}, std::nullopt, std::nullopt},
        {"last plan and two updates",
         {resume_person("go"), resume_todo_reply(1, 1, "a", resume_plan({{"old", "pending"}})), resume_result("a"),
          resume_todo_reply(2, 1, "p", resume_plan({{"read", "completed"}, {"fix", "pending"}, {"test", "pending"}})),
          resume_result("p"), resume_todo_reply(2, 2, "u1", R"({"action":"update","id":2,"status":"in_progress"})"),
          resume_result("u1"), resume_todo_reply(2, 3, "u2", R"({"action":"add","content":"doc"})"),
          resume_result("u2")},
         cs::TodoSidecar{{}, {{"ignored", "pending"}}, 1, std::nullopt},
         "任务清单（上次记录）：已完成 1，进行中 1，待办 2。\n- 进行中：fix\n- 待办：test\n- 待办：doc"},
        {"failed call left out",
         {resume_person("go"), resume_todo_reply(1, 1, "p", resume_plan({{"a", "pending"}})), resume_result("p"),
          resume_todo_reply(1, 2, "bad", R"({"action":"update","id":1,"status":"completed"})"),
          resume_result("bad", /*error=*/true)},
         std::nullopt, "任务清单（上次记录）：已完成 0，进行中 0，待办 1。\n- 待办：a"},
        {"five in progress, three pending",
         {resume_person("resume")},
         cs::TodoSidecar{{},
                         {{"p1", "pending"}, {"i1", "in_progress"}, {"i2", "in_progress"}, {"p2", "pending"},
                          {"i3", "in_progress"}, {"i4", "in_progress"}, {"i5", "in_progress"}, {"p3", "pending"}},
                         8,
                         std::nullopt},
         "任务清单（上次记录）：已完成 0，进行中 5，待办 3。\n- 进行中：i1\n- 进行中：i2\n- 进行中：i3\n- 进行中：i4"
         "\n另有 4 项未完成任务未展开。"},
        {"long item without its line break",
         {resume_todo_reply(1, 1, "p", resume_plan({{long_item, "pending"}})), resume_result("p")}, std::nullopt,
         "任务清单（上次记录）：已完成 0，进行中 0，待办 1。\n- 待办：" + std::string(50, 'x') + std::string(30, 'y')},
        {"sidecar through a position: only the later call applies",
         {resume_todo_reply(3, 1, "before", R"({"action":"update","id":1,"status":"completed"})"),
          resume_result("before"), resume_todo_reply(4, 1, "after", R"({"action":"update","id":2,"status":"in_progress"})"),
          resume_result("after")},
         cs::TodoSidecar{{}, {{"one", "pending"}, {"two", "pending"}}, 3, cs::TodoCallPosition{3, 1, 0}},
         "任务清单（上次记录）：已完成 0，进行中 1，待办 1。\n- 进行中：two\n- 待办：one"},
        {"sidecar alone, unknown status is pending",
         {resume_person("resume")},
         cs::TodoSidecar{{}, {{"done", "completed"}, {"odd", "blocked"}}, 1, std::nullopt},
         "任务清单（上次记录）：已完成 1，进行中 0，待办 1。\n- 待办：odd"},
        {"no sidecar: calls folded from the empty list",
         {resume_todo_reply(1, 1, "a", R"({"action":"add","content":"first"})"), resume_result("a")}, std::nullopt,
         "任务清单（上次记录）：已完成 0，进行中 0，待办 1。\n- 待办：first"},
    };
    for (const Case& c : cases) {
        // A new folder for each case keeps one case's sidecar from being read by the next.
        testing_support::TempDir dir;
        if (c.sidecar) ASSERT_TRUE(cs::write_todo_sidecar(dir.path(), kResumeId, *c.sidecar)) << c.name;
        EXPECT_EQ(todo_resume_note(c.history, dir.path(), kResumeId), c.expected) << c.name;
    }
}

TEST(TodoResumeNote, UnreadableSidecarGivesTheFixedNoteUnlessTheHistoryHasAPlan) {
    testing_support::TempDir dir;
    ASSERT_TRUE(cs::write_todo_sidecar(dir.path(), kResumeId, cs::TodoSidecar{{}, {{"a", "pending"}}, 1, std::nullopt}));
    // Opening the stream truncates the file, and the temporary closes at the end of the statement,
    // so the broken text is on disk before the note is built.
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) std::ofstream(entry.path()) << "{not json";

    // An add without an earlier plan needs a base list. A missing sidecar counts as empty, but an
    // unreadable one leaves the base unknown, so no counts can be given.
    const std::vector<Message> calls_only = {resume_todo_reply(1, 1, "a", R"({"action":"add","content":"x"})"),
                                             resume_result("a")};
    EXPECT_EQ(todo_resume_note(calls_only, dir.path(), kResumeId), std::string(kTodoListUnavailableNote));
    EXPECT_EQ(todo_resume_note({resume_person("hi")}, dir.path(), kResumeId), std::string(kTodoListUnavailableNote));

    // A plan replaces the whole list, so the broken sidecar is not needed. With its one item
    // completed, the note is the count line alone.
    const std::vector<Message> planned = {resume_todo_reply(1, 1, "p", resume_plan({{"a", "completed"}})),
                                          resume_result("p")};
    EXPECT_EQ(todo_resume_note(planned, dir.path(), kResumeId), "任务清单（上次记录）：已完成 1，进行中 0，待办 0。");
}

}  // namespace
}  // namespace quorvel::coding::parts
