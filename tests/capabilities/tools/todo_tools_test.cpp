// The todowrite and todo_sources tools: answers and refusals, source checks against a session
// log, paging and character pages, and their fixed descriptions and schemas.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "capabilities/tools/todo_sources_tool.hpp"
#include "capabilities/tools/todo_tool.hpp"

namespace quorvel::capabilities::tools {
namespace {

namespace ev = kernel::session::ev;
using Json = nlohmann::ordered_json;

class FakeSources final : public TodoSourceAccess {
public:
    std::vector<todo::EventRecord> records;
    // While set, a visit fails with this text and never calls the callback; the tests expect the
    // tools to pass the text on or to work without the log.
    std::optional<std::string> failure;

    // The snapshot is a temporary that ends with the call, so a callback must not keep a reference
    // to it.
    Result<void> visit(const std::function<void(const TodoSourceSnapshot&)>& use) const override {
        if (failure) return Error(ErrorKind::not_found, *failure);
        use(TodoSourceSnapshot{id, records});
        return ok();
    }
    std::string id = "session-1";
    // Sequences count from 1, and the third field is 1000 plus the sequence: record 3 carries
    // 1003, so the two numbers cannot be mistaken for each other.
    std::uint64_t add(kernel::session::SessionEvent event) {
        const std::uint64_t seq = records.size() + 1;
        records.push_back({std::move(event), seq, 1000 + seq});
        return seq;
    }
    // Logs the assistant message carrying the call, as the engine does before running it.
    std::uint64_t call(const std::string& id, const std::string& arguments) {
        ev::AssistantMessage a;
        a.turn = 1;
        // Taken before the record is added, so the round is the current record count and differs
        // from call to call. On an empty log the first call gets round 0.
        a.round = static_cast<std::uint32_t>(records.size());
        a.tool_calls.push_back({id, "todowrite", arguments});
        return add(a);
    }
    // Must directly follow the call it answers. The round is worked out as the record count less
    // one, which equals the call's round only while that call is the last record: after a first
    // call the count is 1 and the round 0.
    void result(const std::string& id) { add(ev::ToolResultLogged{1, static_cast<std::uint32_t>(records.size() - 1), id, "", false, {}}); }
};

TEST(TodoWriteTool, AnswersAndRefusalsWithoutSourceAccess) {
    // Built with no access to a log, so the tool can judge only the arguments themselves. That is
    // why an update of task 99 is simply acknowledged below.
    const TodoWriteTool tool;
    struct Case {
        const char* arguments;
        std::string text;
        bool error;
    };
    const Case cases[] = {
        {R"({"todos":[]})", "(no tasks)", false},
        {R"({"todos":[{"content":"a","status":"pending"},{"content":"b","status":"in_progress"}]})",
         "[ ] 1. a\n[~] 2. b", false},
        {R"({"action":"add","content":" add error handling to load_config ","todos":[]})",
         "Added task: add error handling to load_config", false},
        {R"({"action":"add","todos":[{"content":"a","status":"pending"}]})", "[ ] 1. a", false},
        {R"({"action":"update","id":99,"status":"completed"})", "#99 → completed", false},
        {R"({"action":"update","id":3,"status":"DONE "})", "#3 → DONE ", false},
        {R"({"action":"update","id":0,"status":"done"})",
         "todowrite: `update` needs a `status` of pending|in_progress|completed.", true},
        {R"({"action":"update","id":"3","status":"done"})", "todowrite: `update` needs an `id` (the task number).", true},
        {R"({"action":"update","id":2,"status":"nope"})",
         "todowrite: `update` needs a `status` of pending|in_progress|completed.", true},
        {R"({"action":"add","content":"   "})", "todowrite: `add` needs non-empty `content`.", true},
        {R"({"action":"remove","id":1})", "todowrite: `action` must be `add` or `update`.", true},
        {R"({"id":1})", "todowrite: provide either `todos` (full list to plan) or `action` (add|update one item).", true},
        {R"({"source_seqs":[1],"todos":[]})", "source access is unavailable", true},
        {R"({"source_seqs":[1],"action":"add","content":"x"})",
         "source_seqs belongs to a full plan, not an incremental edit", true},
        {R"({"source_seqs":[0],"todos":[{"content":"a","status":"done"}]})", "source_seqs must contain positive integers",
         true},
    };
    for (const Case& c : cases) {
        const kernel::ToolResult r = tool.run(c.arguments);
        EXPECT_EQ(r.output, c.text) << c.arguments;
        EXPECT_EQ(r.is_error, c.error) << c.arguments;
    }
    // One placeholder is enough to refuse a whole plan: "write parser" is fine, but "Task 2"
    // beside it is not. Case and outer spaces do not hide a placeholder.
    for (const char* placeholder : {R"({"todos":[{"content":"write parser","status":"pending"},{"content":"Task 2","status":"pending"}]})",
                                    R"({"action":"add","content":"  step 3 "})"}) {
        const kernel::ToolResult r = tool.run(placeholder);
        EXPECT_TRUE(r.is_error);
        EXPECT_NE(r.output.find("is a placeholder, not an executable task"), std::string::npos) << r.output;
    }
    // Searching backwards from position 0 can match only at the start, so this checks the
    // beginning of the message.
    EXPECT_EQ(tool.run(R"({"action":"add","content":"  step 3 "})").output.rfind("todowrite: `step 3`", 0), 0u)
        << "the trimmed text is named";
}

TEST(TodoWriteTool, PlansWithSourcesAreCheckedAgainstTheLog) {
    auto sources = std::make_shared<FakeSources>();
    const TodoWriteTool tool(sources);
    sources->add(ev::TurnStart{1});
    // This is record 2, and the blank message after it is record 3, the number written out in the
    // blank plan below.
    const std::uint64_t guidance = sources->add(ev::UserMessage{1, "the detailed spec", {}});
    sources->add(ev::UserMessage{1, "   ", {}});
    const std::string plan = R"({"todos":[{"content":"a","status":"pending"}],"source_seqs":[)" +
                             std::to_string(guidance) + "]}";

    // A plan with sources is tied to its own logged call. With nothing logged yet the tool cannot
    // place the plan in the session and refuses it, although the source itself is valid.
    EXPECT_EQ(tool.run(plan).output, "the source plan has no executing call in this session");
    sources->call("c1", plan);
    const kernel::ToolResult accepted = tool.run(plan);
    EXPECT_FALSE(accepted.is_error) << accepted.output;

    const std::string blank = R"({"todos":[],"source_seqs":[3]})";
    // The call is logged first, so the refusal that follows is due to the blank source and not to
    // a missing call.
    sources->call("c2", blank);
    EXPECT_EQ(tool.run(blank).output, todo::kSourceRejected);
    const std::uint64_t later = sources->add(ev::UserMessage{1, "sent before the plan", {}});
    const std::string newer = R"({"todos":[ ],"source_seqs":[)" + std::to_string(later) + "]}";
    sources->call("c3", R"({"todos":[],"source_seqs":[)" + std::to_string(later) + "]}");
    EXPECT_FALSE(tool.run(newer).is_error) << "equal as JSON values, whatever the spacing";

    // Points at a message that does not exist yet. The log holds 7 records here, so the plan names
    // 9; the call becomes record 8 and the message added next becomes 9. The source is then real
    // but newer than the plan.
    const std::string ahead = R"({"todos":[],"source_seqs":[)" + std::to_string(sources->records.size() + 2) + "]}";
    sources->call("c4", ahead);
    sources->add(ev::UserMessage{1, "sent after the plan", {}});
    EXPECT_EQ(tool.run(ahead).output, todo::kSourceRejected) << "only messages older than the plan count";

    // A plan that passed before now fails, because its sources cannot be checked without the log.
    sources->failure = "this agent has no session log";
    EXPECT_EQ(tool.run(plan).output, "this agent has no session log");
}

// Covers how the tool works out the length of the current list: from answered calls in the log,
// plus the calls that come earlier in the reply being run.
TEST(TodoWriteTool, UpdatesBeyondTheListAreRefusedWhenTheLogIsAtHand) {
    auto sources = std::make_shared<FakeSources>();
    const TodoWriteTool tool(sources);
    const std::string three =
        R"({"todos":[{"content":"a","status":"pending"},{"content":"b","status":"pending"},{"content":"c","status":"pending"}]})";
    // The plan and its result are both logged, so the list has three tasks: 99 is refused, while
    // 3, the last valid number, passes.
    sources->call("p", three);
    sources->result("p");
    EXPECT_EQ(tool.run(R"({"action":"update","id":99,"status":"completed"})").output,
              "todowrite: there is no task #99 (the list has 3 tasks).");
    EXPECT_EQ(tool.run(R"({"action":"update","id":3,"status":"completed"})").output, "#3 → completed");

    // A plan earlier in the same reply has no logged result yet while this call runs.
    ev::AssistantMessage reply;
    // The reply plans four tasks and then updates the fourth. Only the three-task plan has a
    // result so far, so going by answered calls alone would refuse number 4.
    reply.turn = 2;
    reply.tool_calls = {{"q1", "todowrite", R"({"todos":[{"content":"a","status":"pending"},{"content":"b","status":"pending"},{"content":"c","status":"pending"},{"content":"d","status":"pending"}]})"},
                        {"q2", "todowrite", R"({"action":"update","id":4,"status":"in_progress"})"}};
    sources->add(reply);
    // The call id is passed so that the tool can find its own place in the reply and count the
    // calls before it.
    EXPECT_EQ(tool.run(R"({"action":"update","id":4,"status":"in_progress"})", "q2").output, "#4 → in_progress");

    // Providers that number calls per reply reuse ids: an earlier reply's answered call with the
    // same id does not stand for this reply's unanswered plan.
    auto reused = std::make_shared<FakeSources>();
    const TodoWriteTool per_reply_ids(reused);
    // The first reply uses "call_0" for the three-task plan and has it answered. The second reuses
    // that id for the four-task plan; matching results by id alone would take that plan as
    // answered already and lose the fourth task.
    reused->call("call_0", three);
    reused->result("call_0");
    ev::AssistantMessage again;
    again.turn = 2;
    again.tool_calls = {{"call_0", "todowrite", reply.tool_calls[0].arguments},
                        {"call_1", "todowrite", R"({"action":"update","id":4,"status":"completed"})"}};
    reused->add(again);
    EXPECT_EQ(per_reply_ids.run(again.tool_calls[1].arguments, "call_1").output, "#4 → completed");

    // Unlike a plan with sources, an update does not need the log to go through: the range check
    // is dropped and number 99 is acknowledged again.
    sources->failure = "unreadable";
    EXPECT_EQ(tool.run(R"({"action":"update","id":99,"status":"completed"})").output, "#99 → completed")
        << "without the log the acknowledgement stands";
}

// A one-task plan whose rendered line ("[ ] 1. " and the task) is `bytes` long.
std::string plan_rendered_at(std::size_t bytes) {
    // The prefix "[ ] 1. " takes 7 bytes, so the task gets the rest: for 262144 bytes the content
    // is 262137 letters. The argument must be at least 7, since the subtraction is unsigned and
    // would wrap round.
    return json::dump_compact(Json{{"todos", Json::array({Json{{"content", std::string(bytes - 7, 'a')}, {"status", "pending"}}})}});
}

TEST(TodoWriteTool, ListsWhoseRenderingPassesTheSidecarBoundAreRefused) {
    // The bound is inclusive: a list of exactly this many bytes is accepted and one byte more is
    // refused.
    constexpr std::size_t limit = 262144;
    // The message states the exact size, so inputs compared with it must render to the limit plus
    // one, not just to something too large.
    const std::string over = "todowrite: the list is too large (262145 bytes; at most 262144).";
    auto sources = std::make_shared<FakeSources>();
    const TodoWriteTool tool(sources);
    const TodoWriteTool without_log;
    // A line break inside a task renders as the two characters "\n": the rendered size counts.
    const std::string breaks = json::dump_compact(
        Json{{"todos", Json::array({Json{{"content", std::string(limit - 9, 'a') + "\na"}, {"status", "pending"}}})}});
    struct Case {
        std::string arguments;
        bool error;
    };
    // The last row depends on the rendered size. Its task is limit - 9 letters, a line break and
    // one letter: with the prefix that is limit bytes raw, which would pass, but the break renders
    // as two characters and makes it limit + 1.
    const Case plans[] = {
        {plan_rendered_at(limit - 1), false},
        {plan_rendered_at(limit), false},
        {plan_rendered_at(limit + 1), true},
        {breaks, true},
    };
    // A full plan carries the whole list, so its size can be checked without a log and both tools
    // must answer alike.
    for (const Case& c : plans)
        for (const TodoWriteTool* t : {&tool, &without_log}) {
            const kernel::ToolResult r = t->run(c.arguments);
            EXPECT_EQ(r.is_error, c.error) << c.arguments.size();
            // The expected text is shorter than 100 characters, so the cut still compares the
            // whole message, while a wrongly returned list would not flood the test output.
            if (c.error) EXPECT_EQ(r.output.substr(0, 100), over);
        }

    // A list 10 bytes short of the bound takes "\n[ ] 2. xy" and no more.
    sources->call("p", plan_rendered_at(limit - 10));
    sources->result("p");
    // The runs are not logged here, so each edit starts from the same list of limit - 10 bytes.
    // Adding "xy" costs 1 for the line break, 7 for the prefix and 2 for the text, landing on the
    // limit; "xyz" goes one over.
    const Case edits[] = {
        {R"({"action":"add","content":"xyz"})", true},
        {R"({"action":"add","content":"xy"})", false},
        {R"({"action":"update","id":1,"status":"completed"})", false},
    };
    for (const Case& c : edits) {
        const kernel::ToolResult r = tool.run(c.arguments);
        EXPECT_EQ(r.is_error, c.error) << c.arguments << " → " << r.output.substr(0, 80);
        if (c.error) EXPECT_EQ(r.output.substr(0, 100), over);
    }
    // A list logged before the bound held cannot be edited on: only a new, smaller plan goes.
    auto oversized = std::make_shared<FakeSources>();
    const TodoWriteTool on_oversized(oversized);
    oversized->call("big", plan_rendered_at(limit + 1));
    oversized->result("big");
    // Changing the status leaves the rendered size as it was, so the message still says 262145
    // bytes. The edit is refused for the size of the list it would leave, not for what it adds.
    EXPECT_EQ(on_oversized.run(R"({"action":"update","id":1,"status":"completed"})").output, over);
    // A plan replaces the list, so the oversized one in the log no longer matters.
    EXPECT_FALSE(on_oversized.run(plan_rendered_at(limit)).is_error);

    // An add earlier in the same reply, not answered yet, already filled the list.
    ev::AssistantMessage reply;
    reply.turn = 2;
    // The first add brings the list exactly to the limit. The second would add "\n[ ] 3. z", which
    // is 9 bytes: 262144 + 9 = 262153, the size named in the refusal.
    reply.tool_calls = {{"a1", "todowrite", R"({"action":"add","content":"xy"})"},
                        {"a2", "todowrite", R"({"action":"add","content":"z"})"}};
    sources->add(reply);
    // Passing "a2" lets the tool count the unanswered "a1" before it; without that add the single
    // letter would still fit.
    const kernel::ToolResult second = tool.run(reply.tool_calls[1].arguments, "a2");
    EXPECT_TRUE(second.is_error);
    EXPECT_EQ(second.output, "todowrite: the list is too large (262153 bytes; at most 262144).");
}

TEST(TodoWriteTool, DescriptionAndSchema) {
    const TodoWriteTool tool;
    // The length is in bytes and pins the text as a whole, so any rewording that changes it has to
    // update this number too.
    EXPECT_EQ(tool.description().size(), 1780u);
    const Json schema = tool.input_schema();
    // Compared as text, so the order of the keys matters as well as their values; the ordered JSON
    // type keeps them as they were inserted.
    EXPECT_EQ(quorvel::json::dump_compact(schema["properties"]["todos"]),
              R"({"type":"array","description":"PLAN/RE-PLAN: the full task list — REPLACES the previous list. Omit when )"
              R"(using action=add/update; their empty default array is ignored.","items":{"type":"object","properties":)"
              R"({"content":{"type":"string","description":"Brief, actionable task description."},"status":{"type":)"
              R"("string","enum":["pending","in_progress","completed"],"description":"Task status."}},"required":)"
              R"(["content","status"]}})");
    EXPECT_EQ(quorvel::json::dump_compact(schema["properties"]["status"]),
              R"({"type":"string","enum":["pending","in_progress","completed"],"description":"For action=update: the new status."})");
    std::string keys;
    for (const auto& [key, unused] : schema["properties"].items()) keys += key + " ";
    EXPECT_EQ(keys, "todos action id status content source_seqs ");
    // Plans and edits use different fields, so the schema marks none as required. Leaving out both
    // forms is refused at run time instead.
    EXPECT_FALSE(schema.contains("required"));
    EXPECT_EQ(schema["properties"]["source_seqs"]["maxItems"], 4);
    EXPECT_EQ(tool.permission_key("{\"todos\":[]}"), "");
    EXPECT_FALSE(tool.is_parallel_safe("{}"));
}

class TodoSourcesFixture : public ::testing::Test {
protected:
    // Has to be declared before the tool: members are initialised in declaration order, and the
    // tool takes this pointer.
    std::shared_ptr<FakeSources> sources = std::make_shared<FakeSources>();
    TodoSourcesTool tool{sources};

    // Runs a call that should succeed and parses its output. Refusals are plain text and not JSON,
    // so after an unexpected one the parse throws and ends the test, with the output already
    // reported.
    Json answer(const std::string& arguments) {
        const kernel::ToolResult r = tool.run(arguments);
        EXPECT_FALSE(r.is_error) << arguments << ": " << r.output;
        return Json::parse(r.output);
    }
    // Runs a call that should fail and hands back its text for an exact comparison.
    std::string refusal(const std::string& arguments) {
        const kernel::ToolResult r = tool.run(arguments);
        EXPECT_TRUE(r.is_error) << arguments;
        return r.output;
    }
};

TEST_F(TodoSourcesFixture, SeventyMessagesPageByThirtyTwoNewestFirst) {
    // An empty log is not an error: the list answers with all its keys present and null where
    // there is no next page or batch.
    EXPECT_EQ(answer(R"({"action":"list"})").dump(),
              R"({"session_id":"session-1","sources":[],"total":0,"next_before_seq":null,"batch_seq":null,"batch_index":0,"linked_source_seqs":[]})");
    std::vector<std::uint64_t> seqs;
    // Real and blank messages alternate, so the 70 real ones take the odd sequences 1 to 139.
    // Paging therefore has to count listed messages, not sequence numbers.
    for (int i = 0; i < 70; ++i) {
        seqs.push_back(sources->add(ev::UserMessage{1, "message " + std::to_string(i), {}}));
        sources->add(ev::UserMessage{1, " ", {}});  // blank messages are never listed
    }
    std::vector<std::size_t> pages;
    // Empty for the first request, then a ready-made piece of JSON that is spliced into the next
    // one.
    std::string before;
    std::vector<std::uint64_t> listed;
    while (true) {
        const Json page = answer(R"({"action":"list")" + before + "}");
        EXPECT_EQ(page["total"], before.empty() ? 70 : page["total"].get<int>());
        pages.push_back(page["sources"].size());
        for (const Json& s : page["sources"]) listed.push_back(s["seq"]);
        if (page["next_before_seq"].is_null()) break;
        // The cursor is the oldest sequence on the page and is itself excluded from the next: the
        // first page runs from 139 down to 77, and the next starts at 75.
        EXPECT_EQ(page["next_before_seq"], page["sources"].back()["seq"]);
        before = R"(,"before_seq":)" + page["next_before_seq"].dump();
    }
    EXPECT_EQ(pages, (std::vector<std::size_t>{32, 32, 6}));
    // Comparing with the reversed list proves the order and also that no message is repeated or
    // skipped where pages meet.
    EXPECT_EQ(listed, std::vector<std::uint64_t>(seqs.rbegin(), seqs.rend()));
    const Json first = answer(R"({"action":"list"})")["sources"][0];
    std::string keys;
    for (const auto& [key, unused] : first.items()) keys += key + " ";
    EXPECT_EQ(keys, "seq turn at chars preview ");
}

TEST_F(TodoSourcesFixture, ReadsBoundedCharacterPages) {
    // Five characters but six bytes in UTF-8, so offsets counted in bytes would give other results
    // than the ones expected here.
    const std::uint64_t short_seq = sources->add(ev::UserMessage{1, "héllo", {}});
    const std::uint64_t exact = sources->add(ev::UserMessage{1, std::string(4096, 'a'), {}});
    const std::uint64_t over = sources->add(ev::UserMessage{1, std::string(4097, 'b'), {}});
    const std::uint64_t huge = sources->add(ev::UserMessage{1, std::string(20000, 'c'), {}});
    auto read = [&](std::uint64_t seq, const std::string& more = "") {
        return answer(R"({"action":"read","source_seq":)" + std::to_string(seq) + more + "}");
    };
    // A limit of 0 is raised to 1 and not refused, so the reader still moves forward: one
    // character comes back and the next offset is 1.
    const Json one = read(short_seq, R"(,"offset":0,"limit":0)");
    EXPECT_EQ(one.dump(), R"({"session_id":"session-1","seq":)" + std::to_string(short_seq) +
                              R"(,"offset":0,"next_offset":1,"total_chars":5,"text":"h","reference_notice":"Historical reference only; newer instructions take precedence. This is not permission to execute a patch."})");
    // Two characters from offset 1 take three bytes. A cut by bytes would return only the accented
    // letter.
    EXPECT_EQ(read(short_seq, R"(,"offset":1,"limit":2)")["text"], "él");
    // An offset equal to the length is valid and gives an empty page; one further, 6, is refused
    // below.
    const Json end = read(short_seq, R"(,"offset":5)");
    EXPECT_EQ(end["text"], "");
    // Stops the test if the key is absent, because reading a missing key from a const JSON object
    // is undefined.
    ASSERT_TRUE(end.contains("next_offset"));  // the key stays, holding null
    EXPECT_TRUE(end["next_offset"].is_null());
    EXPECT_EQ(refusal(R"({"action":"read","source_seq":)" + std::to_string(short_seq) + R"(,"offset":6})"),
              "source offset is past the end");

    // Without a limit a page holds 4096 characters. A text of exactly that length is finished in
    // one page, while one character more leaves a next offset of 4096.
    EXPECT_TRUE(read(exact)["next_offset"].is_null());
    EXPECT_EQ(read(exact)["text"].get<std::string>().size(), 4096u);
    EXPECT_EQ(read(over)["next_offset"], 4096);
    // A limit above 16384 is lowered to it without an error, so the caller has to look at
    // next_offset to learn that text remains.
    EXPECT_EQ(read(huge, R"(,"limit":20000)")["text"].get<std::string>().size(), 16384u);
}

TEST_F(TodoSourcesFixture, Refusals) {
    sources->add(ev::TurnStart{1});
    const std::uint64_t kept = sources->add(ev::UserMessage{1, "kept", {}});
    sources->add(ev::TurnStart{2});
    const std::uint64_t undone = sources->add(ev::UserMessage{2, "undone", {}});
    // The flag undoes turn 2, which leaves "kept" as the only message that can be listed or read.
    sources->add(ev::Interrupted{2, true});
    EXPECT_EQ(refusal(R"({"action":"read"})"), "source_seq is required");
    EXPECT_EQ(refusal(R"({"action":"fetch"})"), "action must be list or read");
    // Unknown fields are refused even when the action is valid, so a mistyped `before_seq` cannot
    // silently return the first page again.
    EXPECT_EQ(refusal(R"({"action":"list","page":2})"),
              "unknown field `page`, expected one of `action`, `source_seq`, `offset`, `limit`, `before_seq`");
    EXPECT_EQ(refusal(R"({"source_seq":1})"), "missing field `action`");
    // An undone message and a record of another kind get the same refusal, so the text does not
    // tell the caller which of the two it was.
    EXPECT_EQ(refusal(R"({"action":"read","source_seq":)" + std::to_string(undone) + "}"), todo::kSourceRejected);
    EXPECT_EQ(refusal(R"({"action":"read","source_seq":1})"), todo::kSourceRejected) << "not a user message";
    EXPECT_EQ(answer(R"({"action":"read","source_seq":)" + std::to_string(kept) + "}")["text"], "kept");
    EXPECT_EQ(answer(R"({"action":"list"})")["total"], 1);
    // Set last because it makes later calls fail; the log's own message reaches the caller
    // unchanged.
    sources->failure = "this agent has no session log";
    EXPECT_EQ(refusal(R"({"action":"list"})"), "this agent has no session log");
}

TEST(TodoSourcesTool, DescriptionAndSchema) {
    const TodoSourcesTool tool(std::make_shared<FakeSources>());
    EXPECT_EQ(tool.description().size(), 490u);
    // The maximum of 16384 matches the cap applied when reading. The schema asks for a limit of at
    // least 1, though the tool also takes 0 and treats it as 1.
    EXPECT_EQ(quorvel::json::dump_compact(tool.input_schema()),
              R"({"type":"object","properties":{"action":{"type":"string","enum":["list","read"]},"source_seq":{"type":"integer","description":"Original user-message sequence returned by list"},"offset":{"type":"integer","minimum":0},"limit":{"type":"integer","minimum":1,"maximum":16384},"before_seq":{"type":"integer","minimum":1,"description":"For list: fetch older messages before this sequence; use next_before_seq from the previous page."}},"required":["action"]})");
    EXPECT_EQ(tool.permission_key(R"({"action":"list"})"), R"({"action":"list"})");
}

}  // namespace
}  // namespace quorvel::capabilities::tools
