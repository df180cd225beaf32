// The todo hooks: the restored state, the request text and its stall line, the before-finish
// reminder, eagerness and the request classifier, and the sidecar writes.
#include "coding/todo/todo_hooks.hpp"

#include <gtest/gtest.h>

#include "base/temp_dir.hpp"
#include "base/utf8.hpp"
#include "coding/todo/todo_texts.hpp"
#include "support/run_awaitable.hpp"

namespace quorvel::coding::todo_hooks {
namespace {

namespace todo = capabilities::tools::todo;
using kernel::Message;
using kernel::Role;

const std::string kPlan =
    R"({"todos":[{"content":"read","status":"completed"},{"content":"fix","status":"in_progress"},{"content":"test","status":"pending"}]})";
// Two open items with none in progress, for the texts that have no current item to name.
const std::string kPending = R"({"todos":[{"content":"a","status":"pending"},{"content":"b","status":"pending"}]})";

Message person(std::string text) {
    Message m;
    m.text = std::move(text);
    return m;
}
// Differs from person() in the synthetic flag alone, so it can stand for text that a hook added.
Message injected(std::string text) {
    Message m = person(std::move(text));
    m.synthetic = true;
    return m;
}
// Turn and round go into the metadata, from which positions are read. Without them the calls could
// not be ordered against the position in a sidecar.
Message reply(std::uint64_t turn, std::uint32_t round, std::vector<kernel::ToolCall> calls, std::string text = "") {
    Message m;
    m.role = Role::Assistant;
    m.text = std::move(text);
    m.tool_calls = std::move(calls);
    kernel::MessageMeta meta;
    meta.turn_id = turn;
    meta.round = round;
    m.meta = meta;
    return m;
}
// The id has to be that of the call it answers; in these conversations each call is followed by
// such a result.
Message result(const std::string& id, bool error = false) {
    Message m;
    m.role = Role::Tool;
    m.tool_call_id = id;
    m.is_error = error;
    return m;
}
kernel::ToolCall todo_call(std::string id, std::string arguments) { return {std::move(id), "todowrite", std::move(arguments)}; }
kernel::ToolCall read_call(std::string id) { return {std::move(id), "read_file", "{}"}; }

TEST(TodoState, FromMessagesFromTheSidecarOrNothing) {
    const std::vector<Message> planned{person("go"), reply(2, 1, {todo_call("p", kPlan)}), result("p"),
                                       reply(2, 2, {read_call("r"), todo_call("u", R"({"action":"add","content":"doc"})")}),
                                       result("r"), result("u")};
    auto state = parts::restore_todo_state(planned, cs::TodoSidecar{{9}, {{"stale", "pending"}}, 1, std::nullopt});
    ASSERT_TRUE(state);
    EXPECT_EQ(state->items.size(), 4u) << "the plan in the messages wins over the sidecar";
    EXPECT_EQ(state->position, (cs::TodoCallPosition{2, 2, 1}));

    const std::vector<Message> edits{person("go"), reply(3, 1, {todo_call("a", R"({"action":"update","id":1,"status":"done"})")}),
                                     result("a"), reply(4, 1, {todo_call("b", R"({"action":"add","content":"new"})")}), result("b")};
    // The stored position is that of the first edit, so the list already contains it. Only the add
    // at turn 4 is replayed, and item one stays in progress instead of becoming completed.
    const cs::TodoSidecar stored{{5}, {{"one", "in_progress"}, {"two", "weird"}}, 3, cs::TodoCallPosition{3, 1, 0}};
    state = parts::restore_todo_state(edits, stored);
    ASSERT_TRUE(state);
    EXPECT_EQ(state->items, (todo::TodoList{{"one", todo::TodoStatus::InProgress},
                                            {"two", todo::TodoStatus::Pending},
                                            {"new", todo::TodoStatus::Pending}}))
        << "only the calls after `through` apply; an unknown status counts as pending";
    // The sources come from the sidecar, since an add does not replace the plan, while the
    // position moves on to the replayed call.
    EXPECT_EQ(state->source_seqs, std::vector<std::uint64_t>{5});
    EXPECT_EQ(state->position, (cs::TodoCallPosition{4, 1, 0}));

    cs::TodoSidecar no_through = stored;
    // With no position to compare against, the update at turn 3 is replayed as well, and its
    // status "done" is read as completed.
    no_through.through.reset();
    EXPECT_EQ(parts::restore_todo_state(edits, no_through)->items[0].status, todo::TodoStatus::Completed)
        << "without `through` every call applies";
    EXPECT_FALSE(parts::restore_todo_state({person("go")}, stored)->position) << "the sidecar alone has no position";

    // An interruption in the conversation clears the stored sources; the state itself is still
    // returned.
    std::vector<Message> interrupted{person("go"), kernel::message::user_interruption_marker()};
    EXPECT_TRUE(parts::restore_todo_state(interrupted, stored)->source_seqs.empty());
    cs::TodoSidecar bad_sources = stored;
    // A list of five sources is dropped whole and not shortened to the first few.
    bad_sources.source_seqs = {1, 2, 3, 4, 5};
    EXPECT_TRUE(parts::restore_todo_state({person("go")}, bad_sources)->source_seqs.empty());

    EXPECT_FALSE(parts::restore_todo_state({person("hello")}, std::nullopt));
}

// A request of turn 5: the person's message, then `steps` tool steps after a plan.
std::vector<Message> request_after(std::size_t steps, const std::string& plan = kPlan, bool plan_last = false) {
    // The plan is always round 1 of turn 5. The steps follow from round 2 on and only read files,
    // so they count as steps without moving the list.
    std::vector<Message> request{person("work"), reply(5, 1, {todo_call("p", plan)}), result("p")};
    for (std::size_t i = 0; i < steps; ++i) {
        request.push_back(reply(5, static_cast<std::uint32_t>(i + 2), {read_call("r" + std::to_string(i))}));
        request.push_back(result("r" + std::to_string(i)));
    }
    if (plan_last) std::swap(request[1], request.back());
    return request;
}

TEST(TodoRequestText, CompositionAndTheStallLineOnlyAtExactlyThreeSteps) {
    auto text_for = [](const std::vector<Message>& request, std::uint64_t turn) {
        auto state = parts::restore_todo_state(request, std::nullopt);
        return todo_request_text(request, *state, turn);
    };
    const std::string list = "[x] 1. read\n[~] 2. fix\n[ ] 3. test";
    // The discipline text is appended without a separator because it begins with its own line
    // break; the size test further down checks that.
    EXPECT_EQ(text_for(request_after(0), 7), std::string(kListHeader) + std::string(kUpdateDiscipline) + "\n" +
                                                  "\nIn progress: #2 \"fix\".\n" + list)
        << "a plan just sent carries the update discipline";
    // One step after the plan but still in turn 5, which brings the keep-going line. The current
    // item is named by its 1-based number, so the second entry is #2.
    EXPECT_EQ(text_for(request_after(1), 5), std::string(kListHeader) + "\n" + std::string(kKeepGoing) + "\n" +
                                                  "\nIn progress: #2 \"fix\".\n" + list)
        << "a list moved in this turn carries the keep-going line";
    // The steps on either side of three must not show the line: it appears once when the list
    // stalls and does not come back with each later request.
    for (std::size_t steps : {2u, 4u}) EXPECT_EQ(text_for(request_after(steps), 7).find("has not moved"), std::string::npos);
    const std::string three = text_for(request_after(3), 7);
    EXPECT_NE(three.find("\nIn progress: #2 \"fix\". The list has not moved for a few steps. If #2 is finished, mark it "
                         "completed (`{\"action\":\"update\",\"id\":2,\"status\":\"completed\"}`); if you moved on, mark "
                         "that item in progress; if the plan changed, send the new list. If #2 is what you are doing, "
                         "that is fine — carry on.\n"),
              std::string::npos)
        << three;

    // With nothing in progress the stall line cannot name an item, so it gives the number of open
    // ones, here 2.
    const std::string pending = text_for(request_after(3, kPending), 7);
    EXPECT_NE(pending.find("\nNothing is marked in progress; 2 item(s) still open. " + std::string(kStallNothingInProgress)),
              std::string::npos)
        << pending;

    // The plan names a source and has stalled for three steps, so the bare list below shows that a
    // completed plan suppresses both lines.
    const std::string done = R"({"todos":[{"content":"a","status":"completed"}],"source_seqs":[4]})";
    const std::string all_done = text_for(request_after(3, done), 7);
    EXPECT_EQ(all_done, std::string(kListHeader) + "\n\n[x] 1. a") << "no D, G or sources line when all is done";

    const std::string sourced = R"({"todos":[{"content":"a","status":"pending"}],"source_seqs":[4,9]})";
    EXPECT_NE(text_for(request_after(1, sourced), 7).find("\nOriginal guidance: user-message sequences [4, 9]. Use "
                                                          "todo_sources action=read"),
              std::string::npos);
}

// The fixed texts at their stated sizes: a dropped or doubled sentence shows here first.
TEST(TodoTexts, StatedSizesInBytesOrCharacters) {
    struct Case {
        const char* name;
        std::string_view text;
        std::size_t size;
        bool in_characters;
    };
    const Case cases[] = {
        {"T2", kUpdateDiscipline, 836, false}, {"F", kBeforeFinish, 750, true}, {"E1", kEagerAsk, 477, true},
        {"E2", kEagerSignals, 487, false},     {"E3", kEagerForce, 309, true},
    };
    // Bytes and characters are counted differently because a character outside ASCII takes several
    // bytes in UTF-8; a long dash, for example, is one character but three bytes.
    for (const Case& c : cases)
        EXPECT_EQ(c.in_characters ? utf8::scalar_count(c.text) : c.text.size(), c.size) << c.name;
    EXPECT_TRUE(kUpdateDiscipline.starts_with('\n'));
}

TEST(TodoBeforeFinish, OnlyForATurnThatUsedTheListAndAtMostThreeTimes) {
    const todo::TodoList open{{"a", todo::TodoStatus::Pending}};
    // The conversation ends with the reply that wants to finish the turn, which is the message the
    // reminder is decided on.
    const std::vector<Message> used{person("go"), reply(3, 1, {todo_call("p", kPending)}), result("p"),
                                    reply(3, 2, {}, "All done.")};
    EXPECT_EQ(before_finish_reminder(used, open), std::string(kBeforeFinish));
    EXPECT_FALSE(before_finish_reminder(used, {{"a", todo::TodoStatus::Completed}}));
    EXPECT_FALSE(before_finish_reminder(used, {}));
    EXPECT_FALSE(before_finish_reminder({person("go"), reply(3, 1, {}, "Hi.")}, open)) << "the turn never used the list";
    std::vector<Message> asking = used;
    // A closing question hands the turn to the person, so no reminder is due. The trailing line
    // break shows that white space after the question mark does not hide it.
    asking.back().text = "Should I also change the tests?\n";
    EXPECT_FALSE(before_finish_reminder(asking, open));

    std::vector<Message> again = used;
    // The leading spaces check that an earlier reminder is still recognised when white space comes
    // before it.
    again.push_back(injected("  " + std::string(kBeforeFinish)));
    again.push_back(reply(3, 3, {todo_call("u", R"({"action":"update","id":1,"status":"done"})")}));
    again.push_back(result("u"));
    again.push_back(reply(3, 4, {}, "Finished."));
    EXPECT_FALSE(before_finish_reminder(again, open)) << "only todo calls since the reminder";
    // Both inserts go in front of the last element, so the order becomes read call, result,
    // closing reply. Appending them would leave a tool result as the last message in place of the
    // reply being judged.
    again.insert(again.end() - 1, reply(3, 4, {read_call("r")}));
    again.insert(again.end() - 1, result("r"));
    EXPECT_EQ(before_finish_reminder(again, open), std::string(kBeforeFinish)) << "real work since the reminder";
    // Adds reminders two and three, each followed by a read. Work since the last reminder is thus
    // present, and only the limit can explain why no fourth is given.
    for (int i = 0; i < 2; ++i) {
        again.push_back(injected(std::string(kBeforeFinish)));
        again.push_back(reply(3, 9, {read_call("x")}));
        again.push_back(result("x"));
    }
    again.push_back(reply(3, 10, {}, "Finished."));
    EXPECT_FALSE(before_finish_reminder(again, open)) << "never more than three per turn";
}

TEST(TodoEager, EagernessProviderAndModelName) {
    using config::TodoEager;
    struct Case {
        TodoEager eager;
        const char* model;
        const char* provider;
        EagerSettings expected;
    };
    // Provider and model names are compared loosely: OLLAMA in capitals is recognised and turns
    // Force into Nudge, and case, underscore and space do not keep the flash model from matching.
    // Under auto_ the setting depends on the model, so the pro variant stays off, and the flag
    // that goes with the flash model is dropped for the ollama provider.
    const Case cases[] = {
        {TodoEager::preferred, "gpt-5", "openai", {EagerMode::Nudge, false}},
        {TodoEager::always, "gpt-5", "openai", {EagerMode::Force, false}},
        {TodoEager::always, "gpt-5", "OLLAMA", {EagerMode::Nudge, false}},
        {TodoEager::auto_, "gpt-5", "openai", {EagerMode::Off, false}},
        {TodoEager::auto_, "DeepSeek_V4 Flash", "openai", {EagerMode::Nudge, true}},
        {TodoEager::auto_, "deepseek-v4-flash", "ollama", {EagerMode::Nudge, false}},
        {TodoEager::auto_, "deepseek-v4-pro", "openai", {EagerMode::Off, false}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(eager_settings(c.eager, c.model, c.provider), c.expected) << c.model << " " << c.provider;
}

TEST(TodoEager, ClassifierPhrasesAndWholeWordSignals) {
    struct Case {
        const char* lowered;
        std::string_view expected;
    };
    // A polite request outranks the read-only wording, so the first two texts differ only in
    // "please" and get different answers. "refactored" is not the whole word, yet the search must
    // go on after it, since a later "refactor" in the same text counts. An underscore ends a word,
    // as x_refactor shows. The Chinese texts have no spaces, so their signals are found inside the
    // run of characters; the second opens with "read-only" and therefore gets the plain ask.
    const Case cases[] = {
        {"please refactor the parser, read-only reviewers will check", kEagerSignals},
        {"refactor the parser, read-only reviewers will check", kEagerAsk},
        {"refactor the parser", kEagerSignals},
        {"we refactored the parser last week", kEagerAsk},
        {"we refactored it; now refactor the lexer", kEagerSignals},
        {"x_refactor", kEagerSignals},
        {"请帮我重构这个模块", kEagerSignals},
        {"只读分析重构方案", kEagerAsk},
        {"what does this function do?", kEagerAsk},
    };
    for (const Case& c : cases) EXPECT_EQ(classified_prompt(c.lowered), c.expected) << c.lowered;
}

TEST(TodoEager, FirstRoundWithoutAnOpenPlan) {
    // Without a folder nothing is stored, so the hooks have just the messages to judge by.
    auto sidecars = std::make_shared<TodoSidecars>(std::nullopt);
    TodoEagerHook force(sidecars, {EagerMode::Force, false});
    TodoEagerHook nudge(sidecars, {EagerMode::Nudge, true});
    kernel::RoundContext first;
    first.round = 1;
    kernel::RoundContext second;
    second.round = 2;

    std::vector<Message> request{person("Please refactor the storage layer")};
    quorvel::testing::run_awaitable(force.pre_request(request, first));
    EXPECT_EQ(request.back().text, kEagerForce);
    kernel::ChatOptions options;
    // A different tool was already chosen, which shows that Force replaces a specific choice and
    // does not merely fill an empty one.
    options.tool_choice = kernel::ToolChoice::specific("read_file");
    quorvel::testing::run_awaitable(force.on_request_options(request, options, first));
    EXPECT_EQ(options.tool_choice, kernel::ToolChoice::specific("todowrite"));
    kernel::ChatOptions none;
    // A request that forbids tools stays that way; Force must not turn tool use back on.
    none.tool_choice.kind = kernel::ToolChoice::Kind::None;
    quorvel::testing::run_awaitable(force.on_request_options(request, none, first));
    EXPECT_EQ(none.tool_choice.kind, kernel::ToolChoice::Kind::None);

    std::vector<Message> nudged{person("Please refactor the storage layer")};
    quorvel::testing::run_awaitable(nudge.pre_request(nudged, first));
    EXPECT_EQ(nudged.back().text, kEagerSignals);

    // The same hook that just added a prompt must leave this request alone, because the round is
    // the second one.
    std::vector<Message> later{person("go")};
    quorvel::testing::run_awaitable(nudge.pre_request(later, second));
    // The first round again, but with two pending items already listed, so the size must not
    // change.
    std::vector<Message> open = request_after(0, kPending);
    const std::size_t before = open.size();
    quorvel::testing::run_awaitable(nudge.pre_request(open, first));
    EXPECT_EQ(later.size(), 1u);
    EXPECT_EQ(open.size(), before) << "an open plan needs no prompt";
}

TEST(TodoHookSidecar, WrittenWhenTheConversationIsAheadAndAtTurnEnd) {
    testing_support::TempDir dir;
    auto sidecars = std::make_shared<TodoSidecars>(dir.path());
    TodoHook hook(sidecars);
    kernel::RoundContext round;
    round.session_id = "s1";
    round.turn_id = 5;
    round.round = 2;

    // A conversation that never used the list must neither grow nor leave a file behind.
    std::vector<Message> none{person("hello")};
    quorvel::testing::run_awaitable(hook.pre_request(none, round));
    EXPECT_EQ(none.size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(dir / "s1.todos.json"));
    EXPECT_FALSE(quorvel::testing::run_awaitable(hook.query({person("hello"), reply(5, 1, {}, "hi")})));

    std::vector<Message> request = request_after(1);
    // Taken before the hook runs, as the hook appends its text to the same vector. Here it is 5:
    // the person's message and two pairs of reply and result.
    const std::size_t count = request.size();
    quorvel::testing::run_awaitable(hook.pre_request(request, round));
    ASSERT_EQ(request.size(), count + 1);
    // The flag keeps the added text apart from what the person wrote.
    EXPECT_TRUE(request.back().synthetic);
    auto stored = cs::read_todo_sidecar(dir.path(), "s1");
    ASSERT_TRUE(stored && *stored);
    // The stored count covers the conversation without the text the hook has just added.
    EXPECT_EQ((*stored)->message_count, count);
    // The position is that of the plan in round 1; the read in round 2 does not move it.
    EXPECT_EQ((*stored)->through, (cs::TodoCallPosition{5, 1, 0}));
    EXPECT_EQ((*stored)->todos.size(), 3u);

    std::vector<Message> finished = request_after(1);
    finished.push_back(reply(5, 3, {todo_call("d", R"({"action":"update","id":2,"status":"completed"})")}));
    finished.push_back(result("d"));
    kernel::TurnState turn{round};
    quorvel::testing::run_awaitable(hook.on_turn_end(finished, kernel::StopReason::Stopped, turn));
    stored = cs::read_todo_sidecar(dir.path(), "s1");
    // Item ids start at 1 and the vector at 0, so the update of id 2 shows up at index 1.
    EXPECT_EQ((*stored)->todos[1].status, "completed");
    EXPECT_EQ((*stored)->through, (cs::TodoCallPosition{5, 3, 0}));

    // A reopened session gets its list from the sidecar plus the calls after it.
    TodoHook reopened(std::make_shared<TodoSidecars>(dir.path()));
    // The conversation holds just one add, at turn 6, which is after the stored position of turn
    // 5, round 3. The first three items can therefore come from nowhere but the file, and the
    // fourth from the replay.
    std::vector<Message> resumed{person("continue"), reply(6, 1, {todo_call("n", R"({"action":"add","content":"ship"})")}),
                                 result("n")};
    quorvel::testing::run_awaitable(reopened.pre_request(resumed, round));
    EXPECT_TRUE(resumed.back().text.ends_with("[x] 1. read\n[x] 2. fix\n[ ] 3. test\n[ ] 4. ship")) << resumed.back().text;
}

TEST(TodoHookSidecar, AListTooLargeToStoreLeavesNoStaleSidecarBehind) {
    testing_support::TempDir dir;
    auto sidecars = std::make_shared<TodoSidecars>(dir.path());
    TodoHook hook(sidecars);
    kernel::RoundContext round;
    round.session_id = "s1";
    round.turn_id = 5;
    kernel::TurnState turn{round};
    // Writes an ordinary sidecar first, so that there is an old file which the oversized plan has
    // to get rid of.
    quorvel::testing::run_awaitable(hook.on_turn_end(request_after(1), kernel::StopReason::Stopped, turn));
    ASSERT_TRUE(std::filesystem::exists(dir / "s1.todos.json"));

    // A new plan whose one task is larger than a sidecar may be.
    const std::string big = R"({"todos":[{"content":")" + std::string(300000, 'x') + R"(","status":"in_progress"}]})";
    std::vector<Message> replanned = request_after(1);
    replanned.push_back(reply(6, 1, {todo_call("big", big)}));
    replanned.push_back(result("big"));
    // The new list cannot be stored, and keeping the old file would pair an outdated list with a
    // newer conversation, so the hook has to remove it.
    quorvel::testing::run_awaitable(hook.on_turn_end(replanned, kernel::StopReason::Stopped, turn));
    EXPECT_FALSE(std::filesystem::exists(dir / "s1.todos.json"));

    // Once the big plan is compacted away, a later update must not land on the old three-item list.
    const std::vector<Message> compacted{person("summary of the work so far"),
                                         reply(7, 1, {todo_call("u", R"({"action":"update","id":3,"status":"completed"})")}),
                                         result("u")};
    TodoSidecars reread(dir.path());  // as another process would see the folder
    // The first instance is the one the hook used and could still hold the old list in memory; the
    // second has nothing but the folder. Both must have forgotten it.
    for (TodoSidecars* fresh : {sidecars.get(), &reread}) {
        const std::optional<parts::TodoState> state = conversation_todo_state(compacted, *fresh, std::string("s1"));
        ASSERT_TRUE(state);
        // The update names id 3, which existed in the old plan. With that plan gone it finds no
        // item, so the state is present but its list stays empty.
        EXPECT_TRUE(state->items.empty()) << todo::render_todo_list(state->items, false);
    }
}

}  // namespace
}  // namespace quorvel::coding::todo_hooks
