// The execution restriction on shell calls: the class of a command, the person's latest message,
// and the row refusing a round's calls before anything downstream sees them.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>

#include <nlohmann/json.hpp>

#include "coding/policy_rows/command_class.hpp"
#include "coding/policy_rows/execution_policy_row.hpp"
#include "coding/runtime/restriction.hpp"
#include "harness/agent.hpp"
#include "harness/delegation_lane.hpp"
#include "harness/fixture.hpp"
#include "harness/plugins/agent_loop_events.hpp"
#include "harness/seams.hpp"
#include "plexus/scope.hpp"

namespace quorvel::coding::policy_rows {
namespace {

using capabilities::shell::permission_rules::SimpleCommand;
using harness::testing::run_async;

kernel::ToolCall shell_call(const std::string& command, const std::string& tool = "bash", const std::string& id = "c1") {
    return kernel::ToolCall{id, tool, nlohmann::json{{"command", command}}.dump()};
}

bool refused_under(const std::string& person_said, const kernel::ToolCall& call) {
    return restriction_refuses(call, runtime::detect_execution_restriction(person_said));
}

TEST(ExecutionRestriction, ShellCallsAreJudgedByWhatTheyRun) {
    struct Case {
        const char* said;
        const char* command;
        bool refused;
    };
    const Case cases[] = {
        {"please don't run tests, just fix it", "cargo test", true},
        {"please don't run tests, just fix it", "pytest -q", true},
        {"please don't run tests, just fix it", "cargo build", false},
        {"please don't run tests, just fix it", "ls", false},
        {"不要运行任何命令", "ls", true},
        {"不要运行任何命令", "", true},
        {"不要执行脚本", "./build.sh", true},
        {"不要执行脚本", "python3 tool.py", true},
        {"不要执行脚本", "bash -c \"make\"", true},
        {"不要执行脚本", "npx eslint .", true},
        {"不要执行脚本", "./tools/fmt --all", true},
        {"不要执行脚本", "/usr/bin/git status", true},
        {"不要执行脚本", "cargo build", false},
        {"不要执行脚本", "git status", false},
        {"do not compile", "cargo check", true},
        {"do not compile", "make", true},
        {"do not compile", "npm run build", true},
        {"do not compile", "tsc --noEmit", true},
        {"do not compile", "npm test", false},
        // The second simple command is the forbidden one.
        {"skip tests", "cd app && cargo test", true},
        {"skip tests", "echo $(go test ./...)", true},
        // A line the shell parser cannot split fails closed under any restriction, and passes without one.
        {"skip the build", "echo 'unterminated", true},
        {"fix the bug", "echo 'unterminated", false},
        // The no-verification bit alone forbids nothing here.
        {"do not verify", "echo 'unterminated", false},
        {"do not verify", "cargo test", false},
        {"fix the bug", "cargo test && make", false},
        // Pasted between quotes, the phrase is no instruction.
        {"the log said \"do not run any command\" again", "cargo test", false},
        {"the log said 「不要运行任何命令」", "ls", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.said) + " / " + c.command);
        EXPECT_EQ(refused_under(c.said, shell_call(c.command)), c.refused);
    }
}

// Bash runs the command under quoting, prefixes and nested scripts; what it runs is judged.
TEST(ExecutionRestriction, QuotingPrefixesAndNestedScriptsDoNotEscape) {
    struct Case {
        const char* command;
        const char* tool;
        bool refused;
    };
    const Case cases[] = {
        {"c\\argo test", "bash", true},
        {"'car'go test", "bash", true},
        {"ca\"\"rgo test", "bash", true},
        {"cargo 't'est", "bash", true},
        {"cargo te\\st", "bash", true},
        {"env cargo test", "bash", true},
        {"env CI=1 cargo test", "bash", true},
        {"sudo cargo test", "bash_start", true},
        {"time pytest -q", "bash", true},
        {"command cargo test", "bash", true},
        {"bash -c \"cargo test\"", "bash", true},
        {"sh -c 'ls; pytest'", "bash", true},
        {"eval \"cargo test\"", "bash", true},
        {"CI=1 cargo test", "bash", true},
        {"(cargo test)", "bash", true},
        {"ls\ncargo test", "bash", true},
        {"ls; cargo test", "bash", true},
        {"cat <<EOF\nx\nEOF\ncargo test", "bash", true},
        // A program or argument bash computes at run time could be the forbidden one.
        {"$C test", "bash", true},
        {"cargo $T", "bash", true},
        {"cargo \"$T\"", "bash", true},
        {"iex \"cargo test\"", "pwsh", true},
        {"& cargo test", "pwsh", true},
        {"cmd /c \"cargo test\"", "pwsh_start", true},
        // What runs nothing forbidden still runs.
        {"cargo build", "bash", false},
        {"env CI=1 cargo build", "bash", false},
        {"echo $HOME", "bash", false},
        {"git status", "bash", false},
        {"Get-ChildItem", "pwsh", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.tool) + ": " + c.command);
        EXPECT_EQ(refused_under("please skip tests", shell_call(c.command, c.tool)), c.refused);
    }
}

// The usual ways of running a project's tests through another program are tests too.
TEST(ExecutionRestriction, TestsRunThroughAModuleOrABuildTargetAreJudgedAsTests) {
    struct Case {
        const char* person;
        const char* command;
        bool refused;
    };
    const Case cases[] = {
        {"please skip tests", "python3 -m pytest -q", true},
        {"please skip tests", "python -m unittest discover", true},
        {"please skip tests", "/usr/bin/python3.11 -m pytest", true},
        {"please skip tests", "make test", true},
        {"please skip tests", "make -j4 check", true},
        {"please skip tests", "cmake --build build --target test", true},
        {"please skip tests", "ninja -C build test", true},
        {"please skip tests", "python3 -m pip install requests", false},
        {"please skip tests", "python3 tool.py --quick", false},
        {"please skip tests", "make", false},
        {"please skip tests", "make install", false},
        {"do not compile", "python3 -m build", true},
        {"do not compile", "python3 -m pytest", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.person) + ": " + c.command);
        EXPECT_EQ(refused_under(c.person, shell_call(c.command, "bash")), c.refused);
    }
}

TEST(ExecutionRestriction, EveryShellToolIsJudgedAndNoOtherTool) {
    for (const char* tool : {"bash", "bash_start", "pwsh", "pwsh_start"}) {
        SCOPED_TRACE(tool);
        EXPECT_TRUE(refused_under("do not run any command", shell_call("ls", tool)));
        EXPECT_TRUE(refused_under("skip tests", shell_call("cargo test", tool)));
        EXPECT_FALSE(refused_under("skip tests", shell_call("cargo build", tool)));
    }
    for (const char* tool : {"read_file", "grep", "edit_file", "bash_poll", "task"})
        EXPECT_FALSE(refused_under("do not run any command", shell_call("cargo test", tool))) << tool;
    // Arguments that do not parse, or hold no string command, count as an empty command.
    for (const char* args : {"{not json", "[]", R"({"command": 3})", "{}"}) {
        SCOPED_TRACE(args);
        EXPECT_TRUE(restriction_refuses({"c", "bash", args}, runtime::restriction::kNoCommands));
        EXPECT_FALSE(restriction_refuses({"c", "bash", args}, runtime::restriction::kNoTests));
    }
}

TEST(ExecutionRestriction, CommandClassBits) {
    namespace b = command_class_bits;
    struct Case {
        SimpleCommand command;
        std::uint8_t cls;
    };
    const Case cases[] = {
        {{"./gradlew", {"test"}}, b::kScript | b::kBuild | b::kTest},
        {{"mvn", {"'TEST'"}}, b::kBuild | b::kTest},
        {{"gradle", {"assemble"}}, b::kBuild},
        {{"cargo", {"bench"}}, b::kBuild | b::kTest},
        {{"cargo", {"fmt"}}, 0},
        {{"\"cargo\"", {"\"test\""}}, b::kTest},
        {{"go", {"vet"}}, 0},
        {{"go", {"run", "."}}, b::kBuild},
        {{"dotnet", {"test"}}, b::kTest},
        {{"yarn", {"lint"}}, b::kBuild},
        {{"pnpm", {"install"}}, 0},
        {{"xargs", {"pytest"}}, b::kScript | b::kTest},
        {{"eval", {"check"}}, b::kScript | b::kBuild},
        {{"C:\\Tools\\MSBuild.exe", {}}, b::kScript | b::kBuild},
        {{"CMake.EXE", {"--build", "."}}, b::kBuild},
        {{"run-tests", {}}, b::kTest},
        {{"typecheck", {}}, b::kBuild},
        {{".hidden-build", {}}, b::kBuild},
        {{"setup.py", {}}, b::kScript},
        {{"deploy.PS1", {}}, b::kScript},
        {{"source", {"env.sh"}}, b::kScript},
        {{"ls", {"-la"}}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command.name);
        EXPECT_EQ(command_class(c.command), c.cls);
    }
}

kernel::Message user(std::string text, bool injected = false) {
    kernel::Message m;
    m.role = kernel::Role::User;
    m.text = std::move(text);
    m.synthetic = injected;
    return m;
}
kernel::Message assistant(std::string text) {
    kernel::Message m;
    m.role = kernel::Role::Assistant;
    m.text = std::move(text);
    return m;
}

TEST(ExecutionRestriction, ThePersonsLatestTypedMessageDecides) {
    using namespace runtime::restriction;
    struct Case {
        const char* name;
        std::vector<kernel::Message> messages;
        std::uint8_t want;
    };
    const Case cases[] = {
        {"no messages", {}, 0},
        {"one message", {user("skip tests please")}, kNoTests},
        {"an injected reminder after it", {user("do not build"), assistant("ok"), user("skip tests", true)}, kNoBuild},
        {"a blank message after it", {user("do not build"), user(" \n\t")}, kNoBuild},
        {"a newer plain message lifts it", {user("do not build"), assistant("ok"), user("now build it")}, 0},
        {"only injected messages", {user("do not run any command", true)}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(latest_restriction(c.messages), c.want);
    }
}

// A root with the row mounted; the end of the batch chain records the calls that reach it.
class PolicyTree {
public:
    PolicyTree() {
        EXPECT_TRUE(plexus::service::fill<harness::seams::Agents>(root, registry));
        mounted = run_async(execution_policy_row()->mount(root, harness::testing::config_of("")));
    }

    // One request of the conversation, as the agent in `ctx` would send it.
    void request(std::vector<kernel::Message> messages, std::optional<plexus::Context> ctx = std::nullopt) {
        harness::LlmRequest req;
        req.request.messages = std::move(messages);
        plexus::Terminal<harness::LlmRequestChain> terminal = [](harness::LlmRequest) -> plexus::Async<harness::LlmResult> {
            co_return harness::LlmReply{};
        };
        const plexus::Context at = ctx.value_or(root);
        auto running = plexus::event::run_chain<harness::LlmRequestChain>(at, std::move(req), std::move(terminal));
        run_async(plexus::context::scope(at, std::move(running)));
    }

    std::vector<kernel::ToolResult> batch(std::vector<kernel::ToolCall> calls) {
        harness::ToolBatch b;
        b.calls = std::move(calls);
        auto seen = reached;
        plexus::Terminal<harness::ToolBatchChain> terminal =
            [seen](harness::ToolBatch b) -> plexus::Async<std::vector<kernel::ToolResult>> {
            std::vector<kernel::ToolResult> out;
            for (const kernel::ToolCall& call : b.calls) {
                seen->push_back(call.id);
                out.push_back(kernel::ToolResult{call.id, "ran " + call.name, {}, false});
            }
            co_return out;
        };
        return run_async(plexus::event::run_chain<harness::ToolBatchChain>(root, std::move(b), std::move(terminal)));
    }

    plexus::App app = plexus::context::new_root_context({}, {});
    plexus::Context root = app.root_context();
    std::shared_ptr<harness::AgentRegistry> registry = std::make_shared<harness::AgentRegistry>();
    std::shared_ptr<std::vector<std::string>> reached = std::make_shared<std::vector<std::string>>();
    Result<void> mounted = ok();
};

std::vector<std::string> ids_and_outputs(const std::vector<kernel::ToolResult>& results) {
    std::vector<std::string> out;
    for (const auto& r : results) out.push_back(r.call_id + ":" + (r.is_error ? "error:" : "") + r.output);
    return out;
}

const std::string kRefused = std::string(kRestrictionRefusal);

TEST(ExecutionPolicyRow, RefusedCallsKeepTheirPlaceInTheBatchAndNeverRun) {
    PolicyTree tree;
    ASSERT_TRUE(tree.mounted) << tree.mounted.error().to_string();
    tree.request({user("fix the parser, skip tests")});

    const auto results = tree.batch({kernel::ToolCall{"a", "read_file", R"({"file_path":"x"})"},
                                     shell_call("cargo test", "bash", "b"), kernel::ToolCall{"c", "grep", "{}"},
                                     shell_call("pytest", "bash_start", "d")});
    EXPECT_EQ(ids_and_outputs(results), (std::vector<std::string>{"a:ran read_file", "b:error:" + kRefused,
                                                                  "c:ran grep", "d:error:" + kRefused}));
    EXPECT_EQ(*tree.reached, (std::vector<std::string>{"a", "c"}));

    // Nothing refused: the batch goes on whole.
    tree.reached->clear();
    EXPECT_EQ(tree.batch({shell_call("cargo build", "bash", "e")}).size(), 1u);
    EXPECT_EQ(*tree.reached, (std::vector<std::string>{"e"}));
}

TEST(ExecutionPolicyRow, AWhollyRefusedBatchNeverReachesTheChain) {
    PolicyTree tree;
    ASSERT_TRUE(tree.mounted);
    tree.request({user("不要运行任何命令")});
    const auto results = tree.batch({shell_call("ls", "bash", "a"), shell_call("git status", "pwsh", "b")});
    EXPECT_EQ(ids_and_outputs(results), (std::vector<std::string>{"a:error:" + kRefused, "b:error:" + kRefused}));
    EXPECT_TRUE(tree.reached->empty());
    for (const auto& r : results) EXPECT_TRUE(r.images.empty());
}

TEST(ExecutionPolicyRow, TheBoundaryLastsUntilThePersonsNextMessage) {
    PolicyTree tree;
    ASSERT_TRUE(tree.mounted);
    EXPECT_EQ(tree.batch({shell_call("cargo test")})[0].output, "ran bash");  // nothing said yet

    std::vector<kernel::Message> turn{user("do not run tests")};
    tree.request(turn);
    EXPECT_TRUE(tree.batch({shell_call("cargo test")})[0].is_error);
    // Later rounds of the same turn: tool results and reminders after the message keep it.
    turn.push_back(assistant("checking"));
    turn.push_back(user("[reminder]", true));
    tree.request(turn);
    EXPECT_TRUE(tree.batch({shell_call("cargo test")})[0].is_error);

    turn.push_back(user("ok, run them now"));
    tree.request(turn);
    EXPECT_FALSE(tree.batch({shell_call("cargo test")})[0].is_error);
}

TEST(ExecutionPolicyRow, ADelegatedAgentsRequestLeavesTheBoundary) {
    PolicyTree tree;
    ASSERT_TRUE(tree.mounted);
    harness::AgentSpec spec;
    spec.session_id = "worker";
    spec.parent_session_id = "main";
    auto worker = run_async(harness::agent::create(std::move(spec), tree.registry, tree.root));
    ASSERT_TRUE(worker);
    auto lane = std::make_shared<plexus::DelegationLane>(std::vector<std::string>{"**"});
    ASSERT_TRUE(plexus::service::fill<plexus::seams::DelegationLaneSeam>((*worker)->context(), lane));

    tree.request({user("skip tests")});
    tree.request({user("do not build the crate, only read it")}, (*worker)->context());
    EXPECT_TRUE(tree.batch({shell_call("cargo test")})[0].is_error);
    EXPECT_FALSE(tree.batch({shell_call("cargo build")})[0].is_error);
}

}  // namespace
}  // namespace quorvel::coding::policy_rows
