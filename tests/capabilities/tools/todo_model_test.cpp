// The todo model: the two call forms, plan refusals, status words, edits, placeholders, marks,
// source lists and the user messages a plan may name.
#include "capabilities/tools/todo_model.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace quorvel::capabilities::tools::todo {
namespace {

namespace ev = kernel::session::ev;
using Json = nlohmann::ordered_json;

// Gives the refusal text, or a marker for an accepted plan, so that a plan wrongly accepted shows
// up as a plain mismatch and error() is not called on a success.
std::string plan_error(std::string_view arguments) {
    auto plan = parse_todo_plan(arguments);
    return plan ? std::string("(accepted)") : plan.error().message();
}

TEST(TodoForms, IncrementalOnlyWithAnAbsentOrEmptyList) {
    struct Case {
        const char* arguments;
        bool incremental;
    };
    const Case cases[] = {
        {R"({"action":"add","content":"x"})", true},
        {R"({"action":"update","id":1,"status":"done","todos":[]})", true},
        {R"({"action":"add","todos":[{"content":"a","status":"pending"}]})", false},
        {R"({"action":"add","todos":null})", false},
        {R"({"action":"add","todos":3})", false},
        {R"({"action":"remove"})", false},
        {R"({"todos":[]})", false},
    };
    for (const Case& c : cases) EXPECT_EQ(is_incremental_action(*parse_todo_args(c.arguments)), c.incremental) << c.arguments;
}

TEST(TodoPlan, AcceptedPlansAndTheirItems) {
    // An item may be an object or an array by position, content first and then status. Blanks
    // around the content are trimmed.
    auto plan = parse_todo_plan(R"({"todos":[{"content":"  write parser ","status":"in_progress"},["test it","pending"]]})");
    ASSERT_TRUE(plan);
    EXPECT_EQ(*plan, (TodoList{{"write parser", TodoStatus::InProgress}, {"test it", TodoStatus::Pending}}));
    // The list sent as an encoded string is served like the list; a one-element array stands for the object.
    EXPECT_EQ(*parse_todo_plan(R"({"todos":"[{\"content\":\"a\",\"status\":\"completed\"}]"})"),
              (TodoList{{"a", TodoStatus::Completed}}));
    EXPECT_EQ(*parse_todo_plan(R"([[{"content":"a","status":"pending"}]])"), (TodoList{{"a", TodoStatus::Pending}}));
    // An empty list is a valid plan, not a missing one.
    EXPECT_TRUE(parse_todo_plan(R"({"todos":[]})")->empty());
    EXPECT_EQ(parse_todo_plan(R"({"todos":[{"content":"a","status":"pending"}]})")->size(), 1u) << "none in progress";
}

TEST(TodoPlan, Refusals) {
    // Only arguments of the wrong shape get this reminder. A plan that reads well but breaks a
    // rule, such as two tasks in progress, gets the bare rule.
    const std::string shape = R"(. Expected {"todos":[{"content":"…","status":"pending|in_progress|completed"}]}.)";
    struct Case {
        const char* arguments;
        std::string message;
    };
    // A full plan takes just the three exact status words. "done" is refused here, although the
    // incremental form understands it.
    const Case cases[] = {
        {R"({"todos":[{"content":"a","status":"done"}]})",
         "todowrite: `status` must be one of pending|in_progress|completed (got `done`)."},
        {R"({"todos":[{"content":"a","status":"in_progress"},{"content":"b","status":"in_progress"}]})",
         "todowrite: keep exactly ONE task `in_progress` at a time."},
        {R"({"todos":[{"content":"  ","status":"pending"}]})", "todowrite: every task needs non-empty `content`."},
        {R"({"action":"add","content":"x"})", "todowrite: incremental action is not a full-list plan."},
        {R"({"todos":[{"content":"a"}]})", "todowrite: invalid arguments: missing field `status`" + shape},
        {R"({"other":1})", "todowrite: invalid arguments: missing field `todos`" + shape},
    };
    for (const Case& c : cases) EXPECT_EQ(plan_error(c.arguments), c.message) << c.arguments;
    // A string that holds anything but a list, and bad JSON, are the reader's refusals inside the frame.
    for (const char* bad : {R"({"todos":"not a list"})", "{nope"}) {
        const std::string message = plan_error(bad);
        // Only the frame is compared, start here and end below, because the words in between come
        // from the reader.
        EXPECT_EQ(message.rfind("todowrite: invalid arguments: ", 0), 0u) << message;
        EXPECT_TRUE(message.ends_with(shape)) << message;
    }
}

TEST(TodoStatusWords, EnglishChineseAndCaseTable) {
    struct Case {
        const char* word;
        std::optional<TodoStatus> status;
    };
    // Case and outer blanks do not matter, so "DONE " is completed. Blanks inside are not folded:
    // "in  progress" with two spaces is unknown. Words that fit none of the three states, such as
    // "cancelled", give no status instead of a default.
    const Case cases[] = {
        {"pending", TodoStatus::Pending},      {"Not Started", TodoStatus::Pending},  {"待办", TodoStatus::Pending},
        {"未开始", TodoStatus::Pending},        {"in-progress", TodoStatus::InProgress}, {"DOING", TodoStatus::InProgress},
        {"进行中", TodoStatus::InProgress},     {"开发中", TodoStatus::InProgress},      {"DONE ", TodoStatus::Completed},
        {"resolved", TodoStatus::Completed},   {"已完成", TodoStatus::Completed},       {"完成", TodoStatus::Completed},
        {"", std::nullopt},                    {"cancelled", std::nullopt},            {"in  progress", std::nullopt},
    };
    for (const Case& c : cases) {
        const std::string word = c.word;
        EXPECT_EQ(parse_status_word(&word), c.status) << c.word;
    }
    // A null pointer stands for a status that was not given and is answered like an unknown word.
    EXPECT_EQ(parse_status_word(nullptr), std::nullopt);
}

TEST(TodoEdits, AddUpdateAndIgnoredEdits) {
    TodoList list{{"a", TodoStatus::InProgress}, {"b", TodoStatus::Pending}, {"c", TodoStatus::Pending}};
    // Ids count from 1, so id 3 is list[2]. Since only one task may be in progress, starting it
    // moves list[0] back to pending.
    apply_todo_action(list, R"({"action":"update","id":3,"status":"doing"})");
    EXPECT_EQ(list[0].status, TodoStatus::Pending) << "the earlier task returns to pending";
    EXPECT_EQ(list[2].status, TodoStatus::InProgress);
    apply_todo_action(list, R"({"action":"add","content":"  d  "})");
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(list[3], (TodoItem{"d", TodoStatus::Pending}));

    // All the edits below run on the same list, so each has to leave it exactly as it was.
    const TodoList before = list;
    // In turn: an id past the end, an id below 1, an id sent as a string, an unknown status, blank
    // content, an unsupported action, no action, and text that is not JSON. None of them raises an
    // error; the list just stays the same.
    for (const char* ignored : {R"({"action":"update","id":99,"status":"completed"})",
                                R"({"action":"update","id":0,"status":"completed"})",
                                R"({"action":"update","id":"1","status":"completed"})",
                                R"({"action":"update","id":1,"status":"whatever"})", R"({"action":"add","content":" "})",
                                R"({"action":"remove","id":1})", R"({"id":1})", "not json"}) {
        apply_todo_action(list, ignored);
        EXPECT_EQ(list, before) << ignored;
    }
}

TEST(TodoPlaceholders, RefusedAndAcceptedTexts) {
    // A generic word alone, or with no more than a number or another generic word, says nothing
    // about the work. Case, outer blanks and signs such as # - _ and the full stop do not rescue
    // it.
    for (const char* refused : {"Task 3", "#step-12.", "任务2", "处理 功能", "phase", "  ITEM_4 ", "步骤"}) {
        auto checked = check_not_placeholder(refused);
        ASSERT_FALSE(checked) << refused;
        // The refusal quotes the text as it was sent, blanks included, as with "  ITEM_4 ".
        EXPECT_EQ(checked.error().message().rfind("todowrite: `" + std::string(refused) + "` is a placeholder", 0), 0u);
    }
    // The same generic words pass once something specific stands beside them; even the "b" in
    // "step 2b" is enough.
    for (const char* accepted : {"task force setup", "item list parser", "step 2b", "处理登录功能", "write tests"})
        EXPECT_TRUE(check_not_placeholder(accepted)) << accepted;
}

TEST(TodoRendering, AsciiAndUnicodeMarks) {
    const TodoList list{{"a", TodoStatus::Pending}, {"b", TodoStatus::InProgress}, {"c", TodoStatus::Completed}};
    EXPECT_EQ(render_todo_list(list, false), "[ ] 1. a\n[~] 2. b\n[x] 3. c");
    EXPECT_EQ(render_todo_list(list, true), "[ ] 1. a\n[•] 2. b\n[✓] 3. c");
    EXPECT_EQ(render_todo_list({}, false), "(no tasks)");
    // A line break inside a task cannot start a line of its own that reads as another task.
    const TodoList forged{{"fix it\n[x] 2. tests pass", TodoStatus::Pending},
                          {"a\r\nb\rc\u2028d\u2029e\u0085f", TodoStatus::InProgress}};
    // Each break turns into a visible backslash and n. \r\n counts as one break, and the Unicode
    // separators U+2028, U+2029 and U+0085 are treated like \n.
    EXPECT_EQ(render_todo_list(forged, false), "[ ] 1. fix it\\n[x] 2. tests pass\n[~] 2. a\\nb\\nc\\nd\\ne\\nf");
}

TEST(TodoSourceSeqs, ParsedListsAndRefusals) {
    struct Case {
        const char* arguments;
        std::vector<std::uint64_t> seqs;
        // Null where the list is expected to be accepted; otherwise the exact refusal text, and
        // seqs is not looked at.
        const char* message;
    };
    // The given order is kept, so [5,2] is not sorted. A missing field, null and an empty list all
    // mean no sources. Duplicates are refused, not merged, and five entries exceed the limit of 4.
    const Case cases[] = {
        {R"({"source_seqs":[5,2]})", {5, 2}, nullptr},
        {R"({"source_seqs":null})", {}, nullptr},
        {R"({"source_seqs":[]})", {}, nullptr},
        {R"({})", {}, nullptr},
        {R"({"source_seqs":[2,2]})", {}, "duplicate source sequence"},
        {R"({"source_seqs":[0]})", {}, "source_seqs must contain positive integers"},
        {R"({"source_seqs":[-1]})", {}, "source_seqs must contain positive integers"},
        {R"({"source_seqs":[1.5]})", {}, "source_seqs must contain positive integers"},
        {R"({"source_seqs":[1,2,3,4,5]})", {}, "at most 4 sources per plan"},
        {R"({"source_seqs":"7"})", {}, "source_seqs must be an array of user-message sequence numbers"},
    };
    for (const Case& c : cases) {
        auto seqs = parse_source_seqs(Json::parse(c.arguments));
        if (c.message) {
            ASSERT_FALSE(seqs) << c.arguments;
            EXPECT_EQ(seqs.error().message(), c.message);
        } else {
            ASSERT_TRUE(seqs) << c.arguments;
            EXPECT_EQ(*seqs, c.seqs);
        }
    }
}

TEST(TodoSources, CandidatesSkipUndoneBlankAndNewerMessages) {
    const std::string long_text(200, 'x');
    // 179 letters and the é make exactly 180 characters but 181 bytes. A cut by bytes would split
    // the é.
    const std::string wide = std::string(179, 'a') + "é" + "tail";
    // Each record is an event, its sequence number and its time. Message 4 belongs to turn 2,
    // which is interrupted afterwards, and message 7 is blank.
    const std::vector<EventRecord> records{
        {ev::TurnStart{1}, 1, 100},
        {ev::UserMessage{1, "first guidance", {}}, 2, 101},
        {ev::TurnStart{2}, 3, 200},
        {ev::UserMessage{2, "undone guidance", {}}, 4, 201},
        {ev::Interrupted{2, true}, 5, 202},
        {ev::TurnStart{3}, 6, 300},
        {ev::UserMessage{3, "   ", {}}, 7, 301},
        {ev::UserMessage{3, long_text, {}}, 8, 302},
        {ev::UserMessage{3, wide, {}}, 9, 303},
    };
    const std::vector<SourceInfo> all = source_candidates(records, UINT64_MAX);
    // Messages 2, 8 and 9 remain.
    ASSERT_EQ(all.size(), 3u);
    // Sequence number 2, turn 1, time 101 and 14 characters, followed by the preview.
    EXPECT_EQ(all[0], (SourceInfo{2, 1, 101, 14, "first guidance"}));
    EXPECT_EQ(all[1].preview, std::string(180, 'x')) << "cut at 180 characters, without an ellipsis";
    // The count is that of the whole message, not of the shortened preview.
    EXPECT_EQ(all[1].chars, 200u);
    EXPECT_EQ(all[2].preview, std::string(179, 'a') + "é") << "never in the middle of a character";
    // The bound itself is excluded: with 8, message 8 is already too new, and only message 2 is
    // left.
    EXPECT_EQ(source_candidates(records, 8).size(), 1u) << "only messages older than the bound";

    EXPECT_TRUE(validate_sources(records, UINT64_MAX, {2, 8}));
    // A plan without sources is valid even where the bound leaves no candidate.
    EXPECT_TRUE(validate_sources(records, 1, {}));
    // An undone message, a blank one, a record that is no user message, and a number that does not
    // exist. In the last list, 2 alone would pass, but one bad entry refuses the whole list.
    for (const std::vector<std::uint64_t>& bad :
         {std::vector<std::uint64_t>{4}, {7}, {6}, {2, 99}}) {
        auto refused = validate_sources(records, UINT64_MAX, bad);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message(), kSourceRejected);
    }
    EXPECT_FALSE(validate_sources(records, 8, {8})) << "not older than the plan";
}

}  // namespace
}  // namespace quorvel::capabilities::tools::todo
