// The todo list in whole sessions against the scripted model server: the tool-todo and
// todo-reminder rows with the todo and todo-eager hooks, what the requests carry, the person's
// /todo edit, and the sidecar on disk read back by jq and by a reopened session.
#include <gtest/gtest.h>

#include <cstdio>

#include <nlohmann/json.hpp>

#include "capabilities/support/temp_tree.hpp"
#include "coding/host_rows/kernel_hooks_row.hpp"
#include "coding/todo/todo_hooks.hpp"
#include "coding/todo/todo_texts.hpp"
#include "harness/commands.hpp"
#include "harness/operations.hpp"
#include "harness/prompts.hpp"
#include "harness/session.hpp"
#include "harness/plugins/todo_row.hpp"
#include "harness/policy/policy_support.hpp"

namespace quorvel::coding::todo_hooks {
namespace todo_session_test {

using Json = nlohmann::json;
namespace sse = test_peers::chat_sse;
namespace ev = kernel::session::ev;

// Items are addressed by their 1-based place in this array: "#1" below is the parser and the later
// update of id 2 hits the tokenizer. Reordering the plan breaks those checks.
const std::string kSessionPlan =
    R"({"todos":[{"content":"read the parser","status":"in_progress"},{"content":"fix the tokenizer","status":"pending"},{"content":"add a regression test","status":"pending"}]})";

// Scripts a model reply holding one complete tool call at index 0. The finish reason "tool_calls"
// marks the reply as a request to run the tool, not as a final answer.
test_peers::ScriptedReply call(const std::string& id, const std::string& name, const std::string& arguments) {
    return sse::reply({sse::tool_fragment(0, id, name, arguments), sse::finish("tool_calls"), sse::done()});
}

// A tool that does some work and is not the list.
class ProbeTool final : public kernel::AgentTool {
public:
    std::string name() const override { return "probe"; }
    std::string description() const override { return "looks at the code"; }
    nlohmann::ordered_json input_schema() const override { return {{"type", "object"}}; }
    std::string permission_key(std::string_view) const override { return "probe"; }
    boost::asio::awaitable<kernel::ToolResult> execute(std::string, const kernel::ToolContext& context) override {
        kernel::ToolResult result;
        // The id ties this output to the call that asked for it, so the next request can pair the
        // two.
        result.call_id = context.call_id;
        result.output = "looked";
        co_return result;
    }
};

// The text of every message of a recorded chat request, in order.
std::vector<std::string> request_texts(const test_peers::RecordedRequest& request) {
    std::vector<std::string> out;
    const Json body = Json::parse(request.body);
    // A message whose content is absent or not a string still adds an empty entry, so positions in
    // the result match positions in the request.
    for (const Json& m : body.at("messages"))
        out.push_back(m.contains("content") && m.at("content").is_string() ? m.at("content").get<std::string>() : "");
    return out;
}

// Counts across the whole history a request carries, not just its newest message. A message
// without tool_calls falls back to an empty array, and each comparison adds 0 or 1.
std::size_t todo_calls_sent(const test_peers::RecordedRequest& request) {
    std::size_t n = 0;
    const Json body = Json::parse(request.body);
    for (const Json& m : body.at("messages"))
        for (const Json& c : m.value("tool_calls", Json::array())) n += c.at("function").at("name") == "todowrite";
    return n;
}

bool any_contains(const std::vector<std::string>& texts, std::string_view needle) {
    return std::any_of(texts.begin(), texts.end(), [&](const std::string& t) { return t.find(needle) != std::string::npos; });
}

// The filter and the path are put between single quotes for the shell, so neither may contain one.
// With -c, jq prints each result on one line and ends it with a newline, which is why the expected
// strings end in "\n".
std::string run_jq(const std::string& filter, const std::filesystem::path& file) {
    const std::string command = "jq -c '" + filter + "' '" + file.string() + "'";
    FILE* pipe = ::popen(command.c_str(), "r");
    // A null pipe means the command could not be launched at all. If the shell starts but jq
    // fails, the text returned is whatever reached standard output, and the comparison in the test
    // fails.
    if (!pipe) return "jq did not start";
    std::string out;
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    ::pclose(pipe);
    return out;
}

class TodoSession {
public:
    TodoSession(test_peers::ScriptedModelServer& server, const std::filesystem::path& sessions,
                const std::string& session_id) {
        turn_ = std::make_unique<harness::testing::WireTurn>(
            harness::testing::chat_provider(server, env_),
            std::vector<std::shared_ptr<kernel::AgentTool>>{std::make_shared<ProbeTool>()}, harness::LoopRow{},
            session_id);
        // The command, operation and prompt seams are filled before the first mount, so a row that
        // looks one of them up while mounting finds it.
        const plexus::Context& root = turn_->root();
        EXPECT_TRUE(plexus::service::fill<plexus::seams::Commands>(root, std::make_shared<harness::CommandRegistry>()));
        EXPECT_TRUE(
            plexus::service::fill<plexus::seams::Operations>(root, std::make_shared<plexus::OperationsRegistry>()));
        EXPECT_TRUE(plexus::service::fill<plexus::seams::SystemPrompt>(root, harness::seams::new_prompt_registry()));
        auto sidecars = std::make_shared<TodoSidecars>(sessions);
        hooks_->insert("todo", std::make_shared<TodoHook>(sidecars));
        hooks_->insert("todo-eager", std::make_shared<TodoEagerHook>(sidecars, EagerSettings{EagerMode::Nudge, false}));
        mount(harness::todo_row::tool_todo_row());
        mount(harness::todo_reminder::todo_reminder_row());
        // One row type is mounted twice, and the config string picks the hook out of the registry
        // by key. Both keys therefore have to be inserted into hooks_ before these mounts.
        mount(host_rows::kernel_hooks_row(hooks_), "hook = \"todo\"");
        mount(host_rows::kernel_hooks_row(hooks_), "hook = \"todo-eager\"");
    }

    harness::testing::WireTurn& operator*() { return *turn_; }
    harness::testing::WireTurn* operator->() { return turn_.get(); }

    harness::CommandResult todo(const std::string& input) {
        auto resolved =
            harness::commands::resolve(turn_->root().core(), turn_->root().realm(), turn_->agent()->name(), "todo");
        EXPECT_TRUE(resolved);
        // EXPECT_TRUE records a failure but does not leave the function, so the unresolved case
        // has to return before the dereference below.
        if (!resolved) return Error("no /todo");
        return rt_.block_on(resolved->command->run(turn_->agent(), input));
    }

private:
    void mount(const std::shared_ptr<plexus::Plugin>& row, const std::string& config = "") {
        // The error is only read when the expectation fails, because gtest evaluates the streamed
        // part on failure alone.
        auto mounted = turn_->mount(row, harness::testing::config_of(config));
        EXPECT_TRUE(mounted) << mounted.error().to_string();
    }

    EnvSnapshot env_ = EnvSnapshot::from_map({});
    async::Runtime rt_{async::RuntimeOptions{1}};
    std::shared_ptr<host_rows::HookRegistry> hooks_ = std::make_shared<host_rows::HookRegistry>();
    // Declared last and so destroyed first, while the hooks, the runtime and the environment it
    // was built with still exist.
    std::unique_ptr<harness::testing::WireTurn> turn_;
};

TEST(TodoWholeSession, StallReminderFinishReminderPersonEditAndTheSidecar) {
    quorvel::testing::TempTree tree;
    test_peers::ScriptedModelServer server;
    TodoSession session(server, tree.path(), "s1");

    // Replies are consumed in order, one per request, so requests[n] is answered by the n-th push
    // counted from 0: requests[1] follows the plan, requests[4] follows the third probe, and
    // requests[5] follows the "Looked at everything." text.
    server.push(call("p1", "todowrite", kSessionPlan));
    server.push(call("c2", "probe", "{}"));
    server.push(call("c3", "probe", "{}"));
    server.push(call("c4", "probe", "{}"));
    server.push(sse::reply({sse::content("Looked at everything."), sse::finish("stop"), sse::done()}));
    server.push(harness::testing::chat_text("Carrying on later."));
    session->send("fix the tokenizer bug in the parser");

    const auto requests = server.requests();
    // Stops the test here if the turn ended early, since the indexes up to 5 below would otherwise
    // run past the end.
    ASSERT_GE(requests.size(), 6u);
    // The first request of a turn without a plan asks for one; the list note follows the plan.
    EXPECT_TRUE(any_contains(request_texts(requests[0]), kEagerAsk));
    EXPECT_TRUE(any_contains(request_texts(requests[1]), kListHeader));
    EXPECT_TRUE(any_contains(request_texts(requests[1]), "In progress: #1 \"read the parser\"."));
    EXPECT_TRUE(any_contains(request_texts(requests[1]), kUpdateDiscipline)) << "just planned";
    // Three tool steps without a todo call: the next request carries the stall line naming #1 and
    // the reminder row's one reminder.
    const std::vector<std::string> stalled = request_texts(requests[4]);
    EXPECT_TRUE(any_contains(stalled, "The list has not moved for a few steps. If #1 is finished"));
    // requests[3] carries the results of two probes (c2 and c3), requests[4] those of three, so
    // this pins the threshold from below.
    EXPECT_FALSE(any_contains(request_texts(requests[3]), "The list has not moved")) << "only at exactly three";
    EXPECT_TRUE(any_contains(stalled, "<system-reminder>The task list shows \"read the parser\" in progress."));
    // Counted in the session log, where one injection is one event. Searching the request bodies
    // could count the same reminder again in each later request that repeats the history.
    std::size_t reminders = 0;
    for (const ev::Injected& i : session->logged<ev::Injected>())
        reminders += i.origin.kind == kernel::session::InjectionOrigin::Kind::Reminder ? 1 : 0;
    EXPECT_EQ(reminders, 1u);
    // A reply with open items is sent back with the before-finish reminder.
    EXPECT_TRUE(any_contains(request_texts(requests[5]), kBeforeFinish));

    // The sidecar on disk: compact JSON, keys in record order.
    const std::filesystem::path sidecar = tree / "s1.todos.json";
    ASSERT_TRUE(std::filesystem::exists(sidecar));
    const std::string bytes = tree.read("s1.todos.json");
    // jq adds a newline that the file does not have, so equality after appending one shows the
    // bytes were already in jq's compact form.
    EXPECT_EQ(run_jq(".", sidecar), bytes + "\n") << "already compact";
    // keys_unsorted reports the keys in file order, whereas jq's plain keys would sort them and
    // hide a change of order.
    EXPECT_EQ(run_jq("[keys_unsorted, (.todos[0] | keys_unsorted), (.through | keys_unsorted)]", sidecar),
              "[[\"todos\",\"message_count\",\"through\"],[\"content\",\"status\"],[\"turn\",\"round\",\"index\"]]\n");
    EXPECT_EQ(run_jq("[.todos[] | .status]", sidecar), "[\"in_progress\",\"pending\",\"pending\"]\n");
    EXPECT_EQ(run_jq(".through", sidecar), "{\"turn\":1,\"round\":1,\"index\":0}\n");

    // The person's edit between turns reaches the next request as a todowrite call and its result.
    auto added = session.todo("add write the changelog");
    ASSERT_TRUE(added) << added.error().to_string();
    server.push(harness::testing::chat_text("Noted."));
    // The count before sending is also the index of the next request, so after[before] is the
    // first one of the new turn.
    const std::size_t before = server.requests().size();
    session->send("and the changelog too");
    const auto after = server.requests();
    ASSERT_GT(after.size(), before);
    const Json sent = Json::parse(after[before].body);
    bool call_seen = false, result_seen = false;
    for (const Json& m : sent.at("messages")) {
        // Arguments travel as a JSON string inside the JSON body, so they are parsed and compared
        // as values; spacing and key order do not matter.
        for (const Json& c : m.value("tool_calls", Json::array()))
            call_seen = call_seen || (c.at("function").at("name") == "todowrite" &&
                                      Json::parse(c.at("function").at("arguments").get<std::string>()) ==
                                          Json{{"action", "add"}, {"content", "write the changelog"}});
        // The role is tested first on purpose: value() throws when content is present but null,
        // and the short circuit keeps it away from assistant messages.
        result_seen = result_seen || (m.at("role") == "tool" && m.value("content", "") == "Added task: write the changelog");
    }
    EXPECT_TRUE(call_seen) << after[before].body;
    EXPECT_TRUE(result_seen) << after[before].body;
    EXPECT_TRUE(any_contains(request_texts(after[before]), "[ ] 4. write the changelog"));
    EXPECT_EQ(run_jq("[.todos[] | .content]", sidecar),
              "[\"read the parser\",\"fix the tokenizer\",\"add a regression test\",\"write the changelog\"]\n");

    // Reopened with the log compacted past every todo call, the session starts from the sidecar and
    // applies only the calls after its position.
    test_peers::ScriptedModelServer server2;
    TodoSession reopened(server2, tree.path(), "s1");
    harness::Session& log = *reopened->agent()->session();
    harness::session::restore(log, harness::session::log_events(*session->agent()->session()));
    const plexus::Context& ctx = reopened->agent()->context();
    harness::session::commit(ctx.core(), ctx.realm(), log,
                             ev::Compacted{log.turn(), harness::session::last_seq(log), "Planned and started.", 0});
    server2.push(call("u1", "todowrite", R"({"action":"update","id":2,"status":"in_progress"})"));
    server2.push(harness::testing::chat_text("On it."));
    reopened->send("go on with the tokenizer");
    const auto again = server2.requests();
    ASSERT_GE(again.size(), 2u);
    EXPECT_EQ(todo_calls_sent(again[0]), 0u) << "every todo call is compacted away";
    EXPECT_TRUE(any_contains(request_texts(again[0]), "[~] 1. read the parser\n[ ] 2. fix the tokenizer\n[ ] 3. add a "
                                                      "regression test\n[ ] 4. write the changelog"));
    // Starting item 2 puts item 1 back to pending, so the list keeps a single item in progress.
    EXPECT_TRUE(any_contains(request_texts(again[1]), "[ ] 1. read the parser\n[~] 2. fix the tokenizer"))
        << "the update of this session counts on top of the sidecar";
    EXPECT_EQ(run_jq("[.todos[] | .status]", sidecar), "[\"pending\",\"in_progress\",\"pending\",\"pending\"]\n");
}

}  // namespace todo_session_test
}  // namespace quorvel::coding::todo_hooks
