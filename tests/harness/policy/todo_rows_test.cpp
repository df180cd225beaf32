// The `tool-todo` row (its tools on the agent's own log, `/todo`, what it tells the model) and the
// `todo-reminder` row (when a stalled list is called out, and what clears it).
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/async/runtime.hpp"
#include "capabilities/provider/llm_seam.hpp"
#include "capabilities/tools/todo_replay.hpp"
#include "capabilities/tools/todo_tool.hpp"
#include "harness/agent.hpp"
#include "harness/commands.hpp"
#include "harness/operations.hpp"
#include "harness/plugins/agent_loop.hpp"
#include "harness/plugins/todo_row.hpp"
#include "harness/prompts.hpp"
#include "harness/seams.hpp"
#include "harness/toolbox.hpp"
#include "plexus/app.hpp"
#include "plexus/core.hpp"
#include "../fixture.hpp"
#include "../scripted.hpp"

namespace quorvel::harness::testing {
namespace {

namespace ev = kernel::session::ev;
using Json = nlohmann::ordered_json;

// One item in each status. Reminder tests look for the in-progress one by name, and the rendered
// list shows all three marks.
const std::string kPlan =
    R"({"todos":[{"content":"read the parser","status":"completed"},{"content":"fix the tokenizer","status":"in_progress"},{"content":"add a regression test","status":"pending"}]})";

// A harness whose root realm holds the registries, the scripted model and the rows under test.
class TodoTree {
public:
    // Members are destroyed in reverse order, so the runtime outlives everything declared below
    // it, including the app, the driver and the provider.
    async::Runtime rt{async::RuntimeOptions{2}};
    plexus::App app = plexus::context::new_root_context({}, {});
    plexus::Context root = app.root_context();
    std::shared_ptr<AgentRegistry> agents = std::make_shared<AgentRegistry>();
    std::shared_ptr<Toolbox> toolbox =
        std::make_shared<Toolbox>(std::vector<std::string>{}, std::vector<std::string>{}, nullptr, nullptr);
    std::shared_ptr<plexus::OperationsRegistry> operations = std::make_shared<plexus::OperationsRegistry>();
    std::shared_ptr<plexus::CommandRegistry> commands = std::make_shared<plexus::CommandRegistry>();
    std::shared_ptr<plexus::PromptRegistry> prompts = seams::new_prompt_registry();
    std::shared_ptr<ScriptedProvider> provider;
    std::shared_ptr<TurnDriver> driver;

    // Fills every seam but the model, which start() supplies because its scripts differ per test.
    // The checks are EXPECT because the fatal ASSERT macros return from the function and cannot be
    // used in a constructor.
    TodoTree() {
        EXPECT_TRUE(plexus::service::fill<seams::Agents>(root, agents));
        EXPECT_TRUE(plexus::service::fill<plexus::seams::Tools>(root, toolbox));
        EXPECT_TRUE(plexus::service::fill<plexus::seams::Operations>(root, operations));
        EXPECT_TRUE(plexus::service::fill<plexus::seams::Commands>(root, commands));
        EXPECT_TRUE(plexus::service::fill<plexus::seams::SystemPrompt>(root, prompts));
        // The echo tool gives scripts a step that succeeds without touching the list, which is how
        // the reminder tests make a plan stall.
        EXPECT_TRUE(seams::toolbox_insert(*toolbox, "test", echo_tool("echo")));
    }

    // Call this before send(), which uses the driver built here. The provider is kept as a member
    // so that tests can read afterwards which requests the model was given.
    void start(std::vector<Script> scripts) {
        provider = std::make_shared<ScriptedProvider>(std::move(scripts));
        EXPECT_TRUE(plexus::service::fill<plexus::seams::Llm>(root, std::make_shared<plexus::Provider>(provider)));
        LoopRow row;
        row.working_dir = "/work";
        driver = agent_loop::build_driver(root, row);
    }

    // Hands the result back unchecked, because some tests expect a mount to be refused and read
    // its error.
    Result<void> mount(const std::shared_ptr<plexus::Plugin>& row, const plexus::RowConfig& config = {}) {
        return rt.block_on(row->mount(root, config));
    }

    // On failure this records a test failure and returns null, so the caller goes on with an empty
    // reference.
    AgentRef make(std::string name) {
        AgentSpec spec;
        spec.session_id = std::move(name);
        auto created = rt.block_on(agent::create(std::move(spec), agents, root));
        EXPECT_TRUE(created);
        return created ? *created : nullptr;
    }

    // The message is queued first, then the turn runs to its end on the calling thread. The log
    // and the provider's requests can be read as soon as this returns.
    TurnOutcome send(const AgentRef& agent, std::string text) {
        agent::send(*agent, std::move(text));
        return rt.block_on(driver->run_turn(agent));
    }

    CommandResult todo(const AgentRef& agent, std::string input) {
        auto resolved = commands::resolve(*app.core, root.realm(), agent->name(), "todo");
        EXPECT_TRUE(resolved);
        if (!resolved) return Error("no /todo");
        return rt.block_on(resolved->command->run(agent, std::move(input)));
    }

    // Copies out the events of one type in log order, so back() on the result is the latest one
    // and the copies stay valid when the log grows.
    template <typename E>
    static std::vector<E> logged(const AgentRef& agent) {
        std::vector<E> out;
        for (const LogRecord& r : session::log_events(*agent->session()))
            if (const auto* e = std::get_if<E>(&r.event)) out.push_back(*e);
        return out;
    }
};

// Inheriting the tree lets tests call its helpers directly. The tree is also a plain class, so a
// test can build a second, independent one where it needs a clean start.
class TodoRows : public ::testing::Test, public TodoTree {};

TEST_F(TodoRows, ToolTodoRegistersItsToolsCommandAndTexts) {
    ASSERT_TRUE(mount(todo_row::tool_todo_row()));
    EXPECT_TRUE(seams::toolbox_find(*toolbox, "todowrite"));
    EXPECT_TRUE(seams::toolbox_find(*toolbox, "todo_sources"));
    EXPECT_TRUE(commands::contains(*commands, "todo"));
    // The sizes pin both texts, so an edit that changes their length has to update these numbers
    // as well.
    EXPECT_EQ(todo_row::kSelfDescription.size(), 401u);
    EXPECT_EQ(todo_row::kPlanningFragment.size(), 1637u);
    EXPECT_EQ(seams::prompt_fragment_text(*prompts, "tool-todo"), std::string(todo_row::kPlanningFragment));
    {
        // The inner braces drop the read handle before the second mount below, which would
        // otherwise run while the registry is still being read.
        auto descriptions = operations->descriptions.read();
        ASSERT_EQ(descriptions->size(), 1u);
        EXPECT_EQ(descriptions->front().name, "todo");
        EXPECT_EQ(descriptions->front().order, 53);
    }
    // The tool names are already taken, so mounting the row twice must fail, and the error has to
    // name the tool that clashed.
    auto second = mount(todo_row::tool_todo_row());
    ASSERT_FALSE(second);
    EXPECT_NE(second.error().to_string().find("todowrite"), std::string::npos) << second.error().to_string();
}

TEST_F(TodoRows, PersonEditsReachTheNextRequestAsACallAndItsResult) {
    ASSERT_TRUE(mount(todo_row::tool_todo_row()));
    // The first turn uses two scripts, the tool call and the closing text. The third is left for
    // the turn that checks what the model sees after the edits.
    start({tool_reply("p1", "todowrite", kPlan), text_reply("planned"), text_reply("next")});
    AgentRef agent = make("main");
    send(agent, "fix the tokenizer bug");

    struct Case {
        const char* input;
        std::string answer;
        bool error;
    };
    // Answers are compared as prefixes. The upper-case ADD shows that the command word ignores
    // case, since the text gets as far as the tool's own placeholder check. A bare source with
    // nothing linked is an answer, not an error.
    const Case refusals[] = {
        {"add    ", "`add` 要一项任务,例如 `add 补上回归测试`", true},
        {"remove 2", "不认识 `remove`,只有 `add <任务>` 和 `clear`", true},
        {"ADD task 4", "todowrite: `task 4` is a placeholder", true},
        {"source", "No original guidance linked to this plan.", false},
        {"source x", "expected source sequence", true},
        {"source 2", "source is not linked to the current plan", true},
    };
    // The log length is taken before the loop and compared after it, so a refusal that still wrote
    // an event would show up.
    const std::size_t before = session::log_len(*agent->session());
    for (const Case& c : refusals) {
        CommandResult r = todo(agent, c.input);
        EXPECT_EQ(!r, c.error) << c.input;
        const std::string text = r ? *r : r.error().message();
        EXPECT_EQ(text.rfind(c.answer, 0), 0u) << c.input << " → " << text;
    }
    EXPECT_EQ(session::log_len(*agent->session()), before) << "refused edits log nothing";

    // The status is set by hand because send() returns only after the turn is over. It must go
    // back to Idle, or the edits below would be refused as well.
    agent::set_status(*agent, AgentStatus::Working);
    EXPECT_EQ(todo(agent, "clear").error().message(), "正在跑一个回合,等它结束再改计划");
    agent::set_status(*agent, AgentStatus::Idle);

    CommandResult added = todo(agent, "add cover the empty input");
    ASSERT_TRUE(added) << added.error().to_string();
    EXPECT_EQ(*added, "Added task: cover the empty input");
    // The new task goes to the end as pending, and the three planned items keep their order and
    // status.
    EXPECT_EQ(*todo(agent, ""), "[✓] 1. read the parser\n[•] 2. fix the tokenizer\n[ ] 3. add a regression test\n"
                                "[ ] 4. cover the empty input");

    const auto replies = logged<ev::AssistantMessage>(agent);
    // This is a reference into replies, and call.id is still used after the next turn, so replies
    // has to stay alive and unchanged.
    const kernel::ToolCall& call = replies.back().tool_calls.at(0);
    // The edit belongs to turn 1, the only turn so far, and that number is part of the made-up
    // call id.
    EXPECT_EQ(call.id.rfind("todo-1-", 0), 0u) << call.id;
    EXPECT_EQ(call.name, "todowrite");
    // ordered_json keeps its keys in order, so this comparison also requires action to come before
    // content.
    EXPECT_EQ(Json::parse(call.arguments), (Json{{"action", "add"}, {"content", "cover the empty input"}}));
    // The entry before the last is the model's closing text "planned". The edit needs a higher
    // round so that it comes after everything the turn logged.
    EXPECT_GT(replies.back().round, replies[replies.size() - 2].round) << "after every round of the turn";

    send(agent, "go on");
    const std::vector<ScriptedProvider::Seen> seen = provider->seen();
    const std::vector<kernel::Message>& next = seen.back().messages;
    bool call_seen = false, result_seen = false;
    // The call and its result must both be in the request and share one id, because chat models
    // expect every tool result to answer a call they can see.
    for (const kernel::Message& m : next) {
        for (const kernel::ToolCall& c : m.tool_calls) call_seen = call_seen || c.id == call.id;
        result_seen = result_seen || (m.tool_call_id == call.id && m.text == "Added task: cover the empty input");
    }
    EXPECT_TRUE(call_seen && result_seen);

    ASSERT_TRUE(todo(agent, "clear"));
    EXPECT_EQ(*todo(agent, ""), "(no tasks)");
    EXPECT_EQ(logged<ev::AssistantMessage>(agent).back().tool_calls.at(0).arguments, R"({"todos":[]})");
}

TEST_F(TodoRows, PersonEditsAfterAnUndoneTurnLandInTheLastLiveTurn) {
    ASSERT_TRUE(mount(todo_row::tool_todo_row()));
    // Turn 1 takes the first two scripts, turn 2 takes "ok", and "next" answers the turn sent
    // after the edit.
    start({tool_reply("p1", "todowrite", kPlan), text_reply("planned"), text_reply("ok"), text_reply("next")});
    AgentRef agent = make("main");
    send(agent, "fix the tokenizer bug");
    send(agent, "start over");
    // The person undoes turn 2; like any interruption it ends the list the model had.
    session::commit(agent->context().core(), agent->context().realm(), *agent->session(), ev::Interrupted{2, true});

    CommandResult added = todo(agent, "add cover the empty input");
    ASSERT_TRUE(added) << added.error().to_string();
    const auto replies = logged<ev::AssistantMessage>(agent);
    const kernel::ToolCall& call = replies.back().tool_calls.at(0);
    EXPECT_EQ(call.id.rfind("todo-1-", 0), 0u) << call.id;
    // Turn 2 is undone, so an edit filed there would vanish with it. The call and its result both
    // go to turn 1, the last one still standing.
    EXPECT_EQ(replies.back().turn, 1u);
    EXPECT_EQ(logged<ev::ToolResultLogged>(agent).back().turn, 1u);
    // The new task is number 1, not 4, because the interruption ended the three-item plan.
    const std::string expected = "[ ] 1. cover the empty input";
    EXPECT_EQ(*todo(agent, ""), expected);

    send(agent, "go on");
    const std::vector<ScriptedProvider::Seen> seen = provider->seen();
    // The list is rebuilt in three ways: by the command, from the messages the model received, and
    // from the session log. All three must agree, or the person and the model would be looking at
    // different plans.
    const capabilities::tools::todo::TodoList list = capabilities::tools::todo::todos_from_history(seen.back().messages);
    EXPECT_EQ(capabilities::tools::todo::render_todo_list(list, /*unicode=*/true), expected);
    const capabilities::tools::todo::TodoSourceState state =
        capabilities::tools::todo::collect_todo_sources(session::log_events(*agent->session()));
    EXPECT_EQ(capabilities::tools::todo::render_todo_list(state.todos, /*unicode=*/true), expected);
}

TEST_F(TodoRows, SourcesComeFromTheCallersOwnLog) {
    ASSERT_TRUE(mount(todo_row::tool_todo_row()));
    AgentRef other = make("other");
    // This message sits in another agent's log. The listing below must hold a single source, so a
    // lookup that crossed sessions would fail the size check.
    session::commit(other->context().core(), other->context().realm(), *other->session(),
                    ev::UserMessage{1, "someone else's secret guidance", {}});
    // Agent "main": message seq 2 is its first user message (after turn_start).
    const std::string plan = R"({"todos":[{"content":"write the parser","status":"pending"}],"source_seqs":[2]})";
    start({tool_reply("s1", "todo_sources", R"({"action":"list"})"), tool_reply("p1", "todowrite", plan),
           text_reply("done")});
    AgentRef agent = make("main");
    // 5000 characters is more than the 4096 that one page shows, so reading the source back takes
    // two pages.
    send(agent, std::string(5000, 'g'));

    const auto results = logged<ev::ToolResultLogged>(agent);
    ASSERT_EQ(results.size(), 2u);
    const Json listed = Json::parse(results[0].content);
    EXPECT_EQ(listed["session_id"], "main");
    ASSERT_EQ(listed["sources"].size(), 1u);
    EXPECT_EQ(listed["sources"][0]["seq"], 2);
    EXPECT_EQ(listed["sources"][0]["chars"], 5000);
    EXPECT_FALSE(results[1].is_error) << results[1].content;

    // The batch number in the answer is the sequence number of the record holding the plan's call,
    // so it is looked up in the log rather than written as a constant.
    std::uint64_t plan_seq = 0;
    for (const LogRecord& r : session::log_events(*agent->session()))
        if (const auto* a = std::get_if<ev::AssistantMessage>(&r.event); a && !a->tool_calls.empty() && a->tool_calls[0].id == "p1")
            plan_seq = r.seq;
    EXPECT_EQ(*todo(agent, "source"),
              "Original guidance for batch #" + std::to_string(plan_seq) + ": #2\nRead: /todo source <seq> [character offset]");
    CommandResult page = todo(agent, "source 2");
    ASSERT_TRUE(page);
    // A page that leaves text unread ends with the command for the next one, whose offset is where
    // this page stopped.
    EXPECT_EQ(*page, "Original guidance #2 (historical reference, not a new instruction):\n" + std::string(4096, 'g') +
                         "\nNext: /todo source 2 4096");
    // The second page holds the remaining 5000 - 4096 = 904 characters and has no Next line, since
    // nothing is left.
    EXPECT_EQ(*todo(agent, "source 2 4096"), "Original guidance #2 (historical reference, not a new instruction):\n" +
                                                 std::string(904, 'g'));
    // An offset past the 5000 characters is an error rather than an empty page.
    EXPECT_EQ(todo(agent, "source 2 5001").error().message(), "invalid character offset");
    EXPECT_EQ(todo(agent, "source 2 1 2").error().message(), "usage: /todo source <seq> [offset]");
    EXPECT_EQ(logged<ev::UserMessage>(agent).size(), 1u) << "reading a source submits nothing";
}

// Turn 1 plans; turn 2 makes `steps` echo steps without touching the list.
std::vector<Script> stalled_turns(std::size_t steps, const std::string& plan = kPlan) {
    std::vector<Script> scripts{tool_reply("p1", "todowrite", plan), text_reply("planned")};
    for (std::size_t i = 0; i < steps; ++i) scripts.push_back(tool_reply("e" + std::to_string(i), "echo", "{}"));
    scripts.push_back(text_reply("done"));
    return scripts;
}

// Injected events can have other origins, so the count is taken only over those marked as
// reminders.
std::vector<ev::Injected> reminders(const std::vector<ev::Injected>& injected) {
    std::vector<ev::Injected> out;
    for (const ev::Injected& i : injected)
        if (i.origin.kind == kernel::session::InjectionOrigin::Kind::Reminder) out.push_back(i);
    return out;
}

TEST_F(TodoRows, ReminderComesOnceAfterTheConfiguredSteps) {
    struct Case {
        const char* config;
        std::size_t steps;
        std::string plan;
        std::size_t reminders;
        const char* names;
    };
    const std::string all_done = R"({"todos":[{"content":"a","status":"completed"}]})";
    const std::string two_open =
        R"({"todos":[{"content":"a","status":"pending"},{"content":"b","status":"pending"},{"content":"c","status":"completed"}]})";
    // With no config three steps are enough and one is not. With after_steps = 4, five steps
    // remind and two do not. Five steps still give a single reminder, and a finished or empty list
    // gives none. With no item in progress the text counts the open ones: two here, as the
    // completed one is left out.
    const Case cases[] = {
        {"", 5, kPlan, 1, "The task list shows \"fix the tokenizer\" in progress."},
        {"", 1, kPlan, 0, nullptr},
        {"after_steps = 4", 5, kPlan, 1, "The task list shows \"fix the tokenizer\""},
        {"after_steps = 4", 2, kPlan, 0, nullptr},
        {"", 4, all_done, 0, nullptr},
        {"", 4, R"({"todos":[]})", 0, nullptr},
        {"", 3, two_open, 1, "The task list has 2 unfinished task(s) and none of them is marked in progress."},
    };
    for (const Case& c : cases) {
        // A new tree per case keeps mounted rows, logs and unused scripts from leaking into the
        // next one.
        TodoTree fresh;
        ASSERT_TRUE(fresh.mount(todo_row::tool_todo_row()));
        ASSERT_TRUE(fresh.mount(todo_reminder::todo_reminder_row(), config_of(c.config)));
        fresh.start(stalled_turns(c.steps, c.plan));
        AgentRef agent = fresh.make("main");
        fresh.send(agent, "plan it");
        fresh.send(agent, "work");
        const auto sent = reminders(logged<ev::Injected>(agent));
        ASSERT_EQ(sent.size(), c.reminders) << c.config << " steps " << c.steps << " " << c.plan;
        // Cases that expect no reminder have a null name, and sent is empty for them, so sent[0]
        // must not be read.
        if (!c.names) continue;
        EXPECT_EQ(sent[0].text.rfind("<system-reminder>" + std::string(c.names), 0), 0u) << sent[0].text;
        EXPECT_TRUE(sent[0].text.ends_with(" Do not mention this reminder to the user.</system-reminder>"));
        // The plan is made in turn 1 and stalls in turn 2, so the reminder belongs to turn 2.
        EXPECT_EQ(sent[0].turn, 2u);
    }
}

TEST_F(TodoRows, ReminderIgnoresFailedPlansAndForgetsWhatAnInterruptionEnded) {
    ASSERT_TRUE(mount(todo_reminder::todo_reminder_row()));
    // A stand-in todowrite that refuses the second plan, so the first one stands.
    auto failing = std::make_shared<ScriptedTool>("todowrite", [](const std::string& arguments) {
        // Only the second plan contains the word "replaced", so the tool accepts the first and
        // returns an error result for the second.
        const bool bad = arguments.find("replaced") != std::string::npos;
        return kernel::ToolResult{"", bad ? "refused" : "ok", {}, bad};
    });
    ASSERT_TRUE(seams::toolbox_insert(*toolbox, "test", failing));
    const std::string replaced = R"({"todos":[{"content":"replaced","status":"in_progress"}]})";
    // Turn 1 takes the two plans and "planned". Turns 2 and 3 each take three echo steps and a
    // "done", enough for a reminder at the default setting if a list is still open.
    start({tool_reply("p1", "todowrite", kPlan), tool_reply("p2", "todowrite", replaced), text_reply("planned"),
           tool_reply("e1", "echo", "{}"), tool_reply("e2", "echo", "{}"), tool_reply("e3", "echo", "{}"),
           text_reply("done"), tool_reply("e4", "echo", "{}"), tool_reply("e5", "echo", "{}"),
           tool_reply("e6", "echo", "{}"), text_reply("done")});
    AgentRef agent = make("main");
    send(agent, "plan");
    send(agent, "work");
    auto sent = reminders(logged<ev::Injected>(agent));
    ASSERT_EQ(sent.size(), 1u);
    // Naming the tokenizer proves that the first plan is the one remembered. Had the refused one
    // replaced it, the text would name "replaced".
    EXPECT_NE(sent[0].text.find("\"fix the tokenizer\""), std::string::npos) << sent[0].text;

    session::commit(agent->context().core(), agent->context().realm(), *agent->session(), ev::Interrupted{2, false});
    send(agent, "something else");
    // The log still holds the reminder from turn 2, so a count of one means that turn 3 added none
    // despite its three steps.
    EXPECT_EQ(reminders(logged<ev::Injected>(agent)).size(), 1u) << "the interrupted list no longer counts";

    // A separate tree is used because the fixture's own already has this row mounted, and the
    // failure has to come from the config: a string where a number is expected.
    TodoTree fresh;
    auto bad = fresh.mount(todo_reminder::todo_reminder_row(), config_of("after_steps = \"three\""));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message().rfind("bad config: ", 0), 0u) << bad.error().message();
}

TEST_F(TodoRows, ReminderKeepsAPlanWhoseCallIdALaterFailedCallReused) {
    // Providers that number calls per reply reuse ids across replies.
    ASSERT_TRUE(mount(todo_reminder::todo_reminder_row()));
    auto plan = std::make_shared<ScriptedTool>("todowrite", [](const std::string&) {
        return kernel::ToolResult{"", "ok", {}, false};
    });
    auto broken = std::make_shared<ScriptedTool>("broken", [](const std::string&) {
        // The last field marks the result as an error, which is what makes this a failed call to
        // the reminder row.
        return kernel::ToolResult{"", "failed", {}, true};
    });
    ASSERT_TRUE(seams::toolbox_insert(*toolbox, "test", plan));
    ASSERT_TRUE(seams::toolbox_insert(*toolbox, "test", broken));
    // Every call has the id call_0. Turn 2 makes three steps, the failed one and two echoes. If
    // failures were matched to calls by id alone, the broken call would cancel the plan from turn
    // 1 and no reminder would come.
    start({tool_reply("call_0", "todowrite", kPlan), text_reply("planned"), tool_reply("call_0", "broken", "{}"),
           tool_reply("call_0", "echo", "{}"), tool_reply("call_0", "echo", "{}"), text_reply("done")});
    AgentRef agent = make("main");
    send(agent, "plan");
    send(agent, "work");
    const auto sent = reminders(logged<ev::Injected>(agent));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_NE(sent[0].text.find("\"fix the tokenizer\""), std::string::npos) << sent[0].text;
}

}  // namespace
}  // namespace quorvel::harness::testing
