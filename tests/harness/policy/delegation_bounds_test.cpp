// The `delegation-bounds` row: a lead agent runs anything, a delegated agent never runs a shell or
// delegates, never touches sensitive paths and writes only inside its lane, over a real tree.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/async/runtime.hpp"
#include "config/product_dirs.hpp"
#include "harness/agent.hpp"
#include "harness/delegation_lane.hpp"
#include "harness/plugins/delegation_bounds.hpp"
#include "harness/plugins/policy_rows.hpp"
#include "harness/seams.hpp"
#include "harness/tool_exec.hpp"
#include "harness/toolbox.hpp"
#include "plexus/core.hpp"
#include "plexus/scope.hpp"
#include "support/scratch_tree.hpp"
#include "../fixture.hpp"
#include "policy_support.hpp"

namespace quorvel::harness::delegation_bounds_test {
namespace {

namespace fs = std::filesystem;

// Answers "ran" and does nothing else, so the output tells whether a call got past the bounds:
// either this word or a refusal. It can carry the name of a real shell or patch tool without any
// effect.
class RanTool final : public kernel::AgentTool {
public:
    explicit RanTool(std::string name) : name_(std::move(name)) {}
    std::string name() const override { return name_; }
    std::string description() const override { return "ran"; }
    nlohmann::ordered_json input_schema() const override { return {{"type", "object"}}; }
    bool is_mutating(std::string_view) const override { return true; }
    std::string permission_key(std::string_view arguments) const override { return std::string(arguments); }
    boost::asio::awaitable<kernel::ToolResult> execute(std::string, const kernel::ToolContext&) override {
        co_return kernel::ToolResult{"", "ran", {}, false};
    }

private:
    std::string name_;
};

// Builds the arguments as JSON text, the form in which a tool call carries them.
std::string args(std::initializer_list<std::pair<const char*, nlohmann::json>> members) {
    nlohmann::json object = nlohmann::json::object();
    for (const auto& [key, value] : members) object[key] = value;
    return object.dump();
}

// A lead and two agents delegated by it, one with a lane and one without, share a toolbox and a
// directory tree. Comparing the same call between them shows which rule comes from being delegated
// and which from the lane.
class DelegationTree : public ::testing::Test {
protected:
    quorvel::testing::ScratchTree s;
    // Initialized from `s`, as `root` is from `app`, so the order of these members matters.
    fs::path ws = s.dir("ws");
    async::Runtime rt{async::RuntimeOptions{2}};
    plexus::App app = plexus::context::new_root_context({}, {});
    plexus::Context root = app.root_context();
    std::shared_ptr<AgentRegistry> agents = std::make_shared<AgentRegistry>();
    std::shared_ptr<Toolbox> toolbox =
        std::make_shared<Toolbox>(std::vector<std::string>{}, std::vector<std::string>{}, nullptr, nullptr);
    AgentRef lead, laned, unlaned;

    void SetUp() override {
        s.file("ws/src/lib.rs");
        s.file("ws/docs/a.md");
        s.dir("out");
        // A link inside the workspace that leads out of it. Its path looks like an inside path, so
        // only resolving the link reveals where a write would go.
        s.link("ws/out_link", s / "out");
        for (const char* name : {"bash", "bash_start", "pwsh", "pwsh_start", "team", "task", "subagent_explore",
                                 "read_file", "edit_file", "write_file", "search_replace", "apply_patch",
                                 "import_patch", "parallel_edit_files", "grep"})
            ASSERT_TRUE(seams::toolbox_insert(*toolbox, "test", std::make_shared<RanTool>(name)));
        ASSERT_TRUE(plexus::service::fill<seams::Agents>(root, agents));
        ASSERT_TRUE(plexus::service::fill<plexus::seams::Tools>(root, toolbox));
        auto dirs = std::make_shared<config::ProductDirs>(config::ProductDirs{s / "data", ".quorvel", ".quorvel"});
        ASSERT_TRUE(plexus::service::fill<seams::ProductDirsSeam>(root, dirs));
        // The row is mounted once on the root context, before the agents are created under it. The
        // services filled above are in place by then.
        ASSERT_TRUE(rt.block_on(policy::delegation_bounds_row()->mount(root, {})));

        // Only the missing parent makes this agent the lead; the other two name it as their parent
        // and count as delegated.
        lead = make_agent("lead", std::nullopt);
        laned = make_agent("worker", "lead");
        unlaned = make_agent("helper", "lead");
        auto lane = std::make_shared<plexus::DelegationLane>(std::vector<std::string>{"src/**"});
        // The lane is filled on this agent's own context, so `unlaned`, which has the same parent,
        // does not see it.
        ASSERT_TRUE(plexus::service::fill<plexus::seams::DelegationLaneSeam>(laned->context(), lane));
    }

    AgentRef make_agent(std::string id, std::optional<std::string> parent) {
        AgentSpec spec;
        spec.session_id = std::move(id);
        spec.parent_session_id = std::move(parent);
        auto created = rt.block_on(agent::create(std::move(spec), agents, root));
        // gtest's ASSERT macros cannot be used in a function that returns a value, so a failure is
        // recorded here and a null agent is returned.
        EXPECT_TRUE(created);
        return created ? *created : nullptr;
    }

    // Sends one call through the same path a turn's tool calls take, up to the output text. That
    // text is "ran" or starts with "Refused: ".
    std::string call(const AgentRef& agent, std::string tool, std::string arguments) {
        ToolCallChain payload;
        payload.call = kernel::ToolCall{"c1", std::move(tool), std::move(arguments)};
        payload.working_dir = ws;
        auto running = exec::run_tool_call(ws, std::move(payload), agent->context(), {});
        // The agent's context is passed as an argument and also set as the scope the coroutine
        // runs in. The toolbox and tree are shared, so the context is what makes the result differ
        // between agents.
        return rt.block_on(plexus::context::scope(agent->context(), std::move(running))).output;
    }
};

std::string refused(const std::string& reason) { return "Refused: " + reason; }

TEST_F(DelegationTree, TheLeadRunsEverything) {
    // The same calls that a delegated agent is refused below. The two after them add a write
    // outside the workspace and a read of a sensitive file.
    for (const char* tool : {"bash", "task", "apply_patch"}) EXPECT_EQ(call(lead, tool, "{}"), "ran") << tool;
    EXPECT_EQ(call(lead, "write_file", args({{"file_path", "../out/x"}})), "ran");
    EXPECT_EQ(call(lead, "read_file", args({{"file_path", ".env"}})), "ran");
}

TEST_F(DelegationTree, ADelegatedAgentNeverRunsAShellOrDelegates) {
    for (const char* tool : {"bash", "bash_start", "pwsh", "pwsh_start", "team", "task", "subagent_explore"}) {
        // One agent passes a command and the other empty arguments, and both get the same text.
        // The refusal depends on the tool's name, not on the arguments or a lane.
        EXPECT_EQ(call(unlaned, tool, args({{"command", "ls"}})), refused(delegation_bounds::never_runs_text(tool)))
            << tool;
        EXPECT_EQ(call(laned, tool, "{}"), refused(delegation_bounds::never_runs_text(tool))) << tool;
    }
    // Patches are refused before their arguments matter: `{}` names no path at all, and a lane
    // does not help either.
    EXPECT_EQ(call(laned, "apply_patch", "{}"), refused(std::string(delegation_bounds::kPatchesOwnedByLead)));
    EXPECT_EQ(call(unlaned, "import_patch", "{}"), refused(std::string(delegation_bounds::kPatchesOwnedByLead)));
}

TEST_F(DelegationTree, ADelegatedAgentStaysOffSensitivePaths) {
    // The name "keys" says nothing about its target. The calls through it must be refused because
    // the link resolves into `.ssh`.
    s.link("ws/keys", s.dir("home/.ssh"));
    for (const auto& [tool, arguments] : std::vector<std::pair<const char*, std::string>>{
             {"read_file", args({{"file_path", ".env"}})},
             {"read_file", args({{"file_path", "keys/id_ed25519"}})},  // a link into a key folder
             {"grep", args({{"pattern", "x"}, {"path", "keys"}})},
         })
        EXPECT_EQ(call(laned, tool, arguments), refused(delegation_bounds::sensitive_text(tool))) << arguments;
    EXPECT_EQ(call(laned, "read_file", args({{"file_path", ".env.example"}})), "ran");
}

TEST_F(DelegationTree, WritesStayInTheLane) {
    namespace sg = capabilities::tools::scope_gate;
    struct Case {
        // Points at the fixture's member, so the table can name an agent without copying the
        // reference.
        const AgentRef* agent;
        const char* tool;
        std::string arguments;
        std::string result;
    };
    const std::vector<Case> cases{
        {&laned, "edit_file", args({{"file_path", "src/lib.rs"}}), "ran"},
        {&laned, "read_file", args({{"file_path", "docs/a.md"}}), "ran"},
        {&laned, "edit_file", args({{"file_path", "docs/a.md"}}), refused(sg::worker_out_of_scope_message("docs/a.md", "src/**"))},
        {&laned, "write_file", args({{"file_path", "srcs/a.rs"}}), refused(sg::worker_out_of_scope_message("srcs/a.rs", "src/**"))},
        {&laned, "write_file", args({{"file_path", ".git/config"}}), refused(sg::git_denied_message("write_file", ".git/config"))},
        {&laned, "search_replace", args({{"pattern", "a"}}),
         refused("worker search_replace has no `path`, which would rewrite the whole tree; restrict `path` to within "
                 "the declared scope [src/**].")},
        {&laned, "search_replace", args({{"path", "src"}}), "ran"},
        {&laned, "search_replace", args({{"path", "srcs"}}), refused(sg::worker_out_of_scope_message("srcs", "src/**"))},
        {&laned, "search_replace", args({{"path", "."}}), refused(sg::worker_out_of_scope_message("", "src/**"))},
        {&laned, "search_replace", args({{"path", "../out"}}),
         refused("worker edit out of scope: ../out is outside the working directory.")},
        {&laned, "parallel_edit_files",
         args({{"files", nlohmann::json::array({{{"file_path", "src/a.rs"}}, {{"file_path", "src/b/c.rs"}}})}}), "ran"},
        {&laned, "parallel_edit_files",
         args({{"files", nlohmann::json::array({{{"file_path", "src/a.rs"}}, {{"file_path", "docs/b.md"}}})}}),
         refused(sg::worker_out_of_scope_message("docs/b.md", "src/**"))},
        {&laned, "parallel_edit_files", args({{"files", nlohmann::json::array()}}),
         refused(sg::no_usable_path_message("parallel_edit_files", "files"))},
        // Without a lane the whole working directory is the scope, and nothing outside it.
        {&unlaned, "write_file", args({{"file_path", "docs/a.md"}}), "ran"},
        {&unlaned, "write_file", args({{"file_path", "../out/x"}}), refused(sg::outside_workdir_message("write_file", "../out/x"))},
        {&unlaned, "write_file", args({{"file_path", "out_link/x"}}), refused(sg::outside_workdir_message("write_file", "out_link/x"))},
        {&unlaned, "edit_file", args({{"path", "docs/a.md"}}), refused(sg::no_usable_path_message("edit_file", "file_path"))},
    };
    // The full output is compared, so a call refused for the wrong reason fails too. In the last
    // row the path is a good one but stands under `path`, a key that edit_file does not read, so
    // it counts as missing.
    for (const Case& c : cases) EXPECT_EQ(call(*c.agent, c.tool, c.arguments), c.result) << c.tool << " " << c.arguments;
}

// The tests above call the tool runner directly; this one goes through a whole turn, to show that
// the refusal reaches the model as the tool's result and that the turn then goes on to a normal
// reply.
TEST(DelegationBoundsWire, ADelegatedAgentsShellCallIsRefusedAndTheModelReadsWhy) {
    namespace sse = test_peers::chat_sse;
    test_peers::ScriptedModelServer server;
    const EnvSnapshot env = EnvSnapshot::from_map({});
    quorvel::testing::ScratchTree s;
    auto shell = std::make_shared<RanTool>("bash");
    // The last two arguments are the session and its parent. Having a parent is what makes this
    // agent a delegated one.
    testing::WireTurn turn(testing::chat_provider(server, env), {shell}, LoopRow{}, "member", "lead");
    auto dirs = std::make_shared<config::ProductDirs>(config::ProductDirs{s / "data", ".quorvel", ".quorvel"});
    ASSERT_TRUE(plexus::service::fill<seams::ProductDirsSeam>(turn.root(), dirs));
    ASSERT_TRUE(turn.mount(policy::delegation_bounds_row()));

    // The call arrives in two fragments with the same index: first id and name, then the arguments
    // with neither. They have to be joined into one call before the bounds see it.
    server.push(sse::reply({sse::tool_fragment(0, "call_1", "bash", ""),
                            sse::tool_fragment(0, std::nullopt, std::nullopt, R"({"command":"rm -rf build"})"),
                            sse::finish("tool_calls"), sse::done()}));
    server.push(testing::chat_text("I may not run a shell."));
    const TurnOutcome out = turn.send("clean the build");
    EXPECT_EQ(out.reply, "I may not run a shell.") << out.message.value_or("");

    const auto requests = server.requests();
    // The refusal does not end the turn: the second request carries it back, and its answer is the
    // reply checked above.
    ASSERT_EQ(requests.size(), 2u);
    const nlohmann::json body = nlohmann::json::parse(requests[1].body);
    std::string answer;
    for (const nlohmann::json& message : body.at("messages"))
        if (message.value("tool_call_id", "") == "call_1") answer = message.value("content", "");
    // Written out in full here, where the fixture tests take the text from `never_runs_text`. A
    // change to the wording would go unnoticed there but fails this check.
    EXPECT_EQ(answer, "Refused: a delegated agent never runs `bash`");
}

}  // namespace
}  // namespace quorvel::harness::delegation_bounds_test
