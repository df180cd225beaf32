// The tool-call policy rows: argument repair, allow and deny rules, and plan mode, each ahead of
// the approval gate.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/async/runtime.hpp"
#include "config/product_dirs.hpp"
#include "harness/approval.hpp"
#include "harness/plugins/approval_gate.hpp"
#include "harness/plugins/policy_rows.hpp"
#include "harness/prompts.hpp"
#include "harness/seams.hpp"
#include "harness/tool_exec.hpp"
#include "harness/toolbox.hpp"
#include "plexus/core.hpp"
#include "plexus/fiber.hpp"
#include "../fixture.hpp"

namespace quorvel::harness {
namespace {

using namespace testing;

// Records its runs and the arguments it got.
class PolicyProbeTool final : public kernel::AgentTool {
public:
    // The read_only flag is fixed for the probe's life, and is_mutating is its exact inverse, so a
    // probe never reports itself as both read-only and mutating.
    PolicyProbeTool(std::string name, bool read_only) : name_(std::move(name)), read_only_(read_only) {}
    std::string name() const override { return name_; }
    std::string description() const override { return "probe"; }
    nlohmann::ordered_json input_schema() const override { return {{"type", "object"}}; }
    bool is_mutating(std::string_view) const override { return !read_only_; }
    bool is_read_only() const override { return read_only_; }
    std::string permission_key(std::string_view arguments) const override { return std::string(arguments); }
    // The arguments are recorded before the result is returned, so an empty `runs` proves that a
    // call never reached its tool. The result leaves the call id empty, while `ran()` expects
    // "c1": the id has to be filled in on the way back through run_tool_call.
    boost::asio::awaitable<kernel::ToolResult> execute(std::string arguments, const kernel::ToolContext&) override {
        runs.push_back(arguments);
        co_return kernel::ToolResult{"", name_ + " ran", {}, false};
    }
    std::vector<std::string> runs;

private:
    std::string name_;
    bool read_only_;
};

// Approves every call it is asked about, and remembers which.
class CountingApprover final : public plexus::Approver {
public:
    // The name is noted before the verdict, and the verdict is always approval. A call that
    // reaches this approver therefore still runs, and `asked` is the only trace that tells a
    // pre-approved call from one that was put to a person.
    async::Task<plexus::Verdict> approve(kernel::ToolCall call, kernel::ToolHandle) override {
        asked.push_back(call.name);
        co_return plexus::Verdict::approved();
    }
    std::vector<std::string> asked;
};

// Each test gets a fresh app, toolbox and approver, and mounts only the rows it studies. Members
// are destroyed in reverse order of declaration, so `tickets` goes before the app it was taken on,
// and the runtime goes last.
class ToolCallRows : public ::testing::Test {
protected:
    async::Runtime rt{async::RuntimeOptions{2}};
    plexus::App app = plexus::context::new_root_context({}, {});
    plexus::Context root = app.root_context();
    std::shared_ptr<Toolbox> toolbox =
        std::make_shared<Toolbox>(std::vector<std::string>{}, std::vector<std::string>{}, nullptr, nullptr);
    std::shared_ptr<CountingApprover> approver = std::make_shared<CountingApprover>();
    std::shared_ptr<PromptRegistry> prompts = seams::new_prompt_registry();
    std::map<std::string, std::shared_ptr<PolicyProbeTool>> tools;
    plexus::LedgerTickets tickets;

    // The approval gate is subscribed here, before a test mounts its rows. The tests still expect
    // refusals to come before the approver is asked, so a row must get ahead of the gate although
    // it was mounted later.
    void SetUp() override {
        for (auto [name, read_only] : std::vector<std::pair<std::string, bool>>{{"read_file", true},
                                                                               {"schedule_list", true},
                                                                               {"switched_off_reader", true},
                                                                               {"write_file", false},
                                                                               {"schedule_create", false},
                                                                               {"bash", false},
                                                                               {"pwsh", false}}) {
            tools[name] = std::make_shared<PolicyProbeTool>(name, read_only);
            ASSERT_TRUE(seams::toolbox_insert(*toolbox, "test", tools[name]));
        }
        // This tool is read-only and present in the toolbox, but switched off. It lets the plan
        // mode test show that being marked read-only is not enough to be let through.
        seams::switch_tools_off(*toolbox, "switched_off_reader");
        ASSERT_TRUE(plexus::service::fill<plexus::seams::Tools>(root, toolbox));
        ASSERT_TRUE(plexus::service::fill<plexus::seams::Approval>(root, approver));
        ASSERT_TRUE(plexus::service::fill<plexus::seams::SystemPrompt>(root, prompts));
        tickets.push(approval::subscribe_gate(root, plexus::Priority::normal));
    }
    // Kept out of SetUp because the permissions row refuses to mount while this seam is empty, and
    // one test checks that failure. Tests that mount the permissions row successfully must call
    // this first.
    void fill_product_dirs() {
        auto dirs = std::make_shared<config::ProductDirs>(config::ProductDirs{"/nonexistent/quorvel-data", ".quorvel", ".quorvel"});
        ASSERT_TRUE(plexus::service::fill<seams::ProductDirsSeam>(root, dirs));
    }
    // The context is a parameter so that a row can be tied to a fiber and go away with it. An
    // empty config passes a default RowConfig instead of parsing an empty string, which stands for
    // a row given no settings at all.
    Result<void> mount(const std::shared_ptr<plexus::Plugin>& row, const plexus::Context& ctx,
                       std::string_view config = "") {
        return rt.block_on(row->mount(ctx, config.empty() ? plexus::RowConfig() : config_of(config)));
    }
    // Sends one call through the same path for every test and waits for its result. The id is
    // fixed to "c1", which is why `refused` and `ran` carry it too.
    kernel::ToolResult call(std::string tool, std::string arguments) {
        ToolCallChain payload;
        payload.call = kernel::ToolCall{"c1", std::move(tool), std::move(arguments)};
        payload.working_dir = "/w";
        return rt.block_on(exec::run_tool_call("/w", std::move(payload), root, {}));
    }
    // Expected results are compared whole, so the error flag and the call id are checked along
    // with the text.
    static kernel::ToolResult refused(std::string text) { return kernel::ToolResult{"c1", std::move(text), {}, true}; }
    static kernel::ToolResult ran(const std::string& tool) { return kernel::ToolResult{"c1", tool + " ran", {}, false}; }
};

// The full wording is spelled out so that a change to the refusal text shows up as a test failure.
// The tool name is the one in the call, even for a tool that does not exist.
std::string plan_refusal(const std::string& tool) {
    return "Refused: plan mode is active, so `" + tool +
           "` cannot run. Finish investigating with read-only tools and present a plan for approval.";
}

// The row is mounted on a context that belongs to a fiber, and its effects must last exactly as
// long as that fiber. The prompt fragment and the refusals are therefore checked both before and
// after the tear-down.
TEST_F(ToolCallRows, PlanModeLetsOnlyReadOnlyToolsRunUntilItsFiberEnds) {
    const plexus::FiberId fiber = plexus::fiber::spawn(app.core->fibers, "plan-mode", "plan-mode");
    ASSERT_TRUE(mount(policy::plan_mode_row(), root.with_fiber(fiber)));
    EXPECT_EQ(seams::prompt_fragment_text(*prompts, "plan-mode"), std::optional<std::string>(std::string(policy::kPlanModePrompt)));

    struct Case {
        std::string tool;
        bool runs;
    };
    // The unknown tool and the switched-off reader expect the plan mode refusal too, not an error
    // about a missing tool: whatever cannot be shown to be an available read-only tool is refused.
    const std::vector<Case> cases{
        {"read_file", true},        {"schedule_list", true},  {"write_file", false}, {"schedule_create", false},
        {"bash", false},            {"no_such_tool", false},  {"switched_off_reader", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tool);
        EXPECT_EQ(call(c.tool, "{}"), c.runs ? ran(c.tool) : refused(plan_refusal(c.tool)));
    }
    // Indexing the map with a name that SetUp did not insert would create a null pointer, so names
    // used this way must match the list there.
    EXPECT_TRUE(tools["write_file"]->runs.empty());
    // Refused calls are refused before anyone is asked.
    EXPECT_EQ(approver->asked, (std::vector<std::string>{"read_file", "schedule_list"}));
    // Cleared so that the last check sees only the call made after the fiber has ended. The two
    // read-only calls above did reach the approver: plan mode lets them pass but does not approve
    // them.
    approver->asked.clear();

    // Tearing down the fiber is the only step taken to leave plan mode. The fragment must vanish
    // and write_file must run again, now through the ordinary approval gate.
    plexus::fiber::tear_down(app.core->fibers, fiber);
    EXPECT_FALSE(seams::prompt_fragment_text(*prompts, "plan-mode"));
    EXPECT_EQ(call("write_file", "{}"), ran("write_file"));
    EXPECT_EQ(approver->asked, std::vector<std::string>{"write_file"});
}

// Covers the three outcomes of a rule check: denied calls stop without a question, allowed calls
// run without a question, and the rest go to the approver.
TEST_F(ToolCallRows, PermissionRulesRefuseDeniedCallsAndPreApproveAllowedOnes) {
    fill_product_dirs();
    // The raw string needs its own delimiter because the rule text contains a closing parenthesis
    // followed by a quote, which would end a plain raw string early.
    ASSERT_TRUE(mount(policy::permissions_row(), root,
                      R"rules(allow = ["write_file"]
deny = ["Bash(rm *)"])rules"));
    const std::string denied = "Refused: `bash` is denied by a `[permissions] deny` rule";
    struct Case {
        std::string name;
        std::string tool;
        std::string arguments;
        kernel::ToolResult expected;
        bool asked;
    };
    // In the first case the command starts with `ls`, but its second part, `rm -rf build`, matches
    // `Bash(rm *)`, so the whole call is denied. In the last case the allow rule names write_file,
    // yet the path under .ssh sends the call to the approver, who lets it run.
    const std::vector<Case> cases{
        {"denied command", "bash", R"({"command":"ls && rm -rf build"})", refused(denied), false},
        {"deny rule for bash covers pwsh", "pwsh", R"({"command":"rm *.log"})",
         refused("Refused: `pwsh` is denied by a `[permissions] deny` rule"), false},
        {"undecided command asks", "bash", R"({"command":"ls"})", ran("bash"), true},
        {"allowed write is not asked about", "write_file", R"({"path":"a.txt","content":"x"})", ran("write_file"), false},
        {"a sensitive path is never pre-approved", "write_file", R"({"path":"/home/u/.ssh/id_rsa","content":"x"})",
         ran("write_file"), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The approver's list grows over the whole test, so it is emptied before each case to make
        // the expected count 0 or 1.
        approver->asked.clear();
        EXPECT_EQ(call(c.tool, c.arguments), c.expected);
        EXPECT_EQ(approver->asked.size(), c.asked ? 1u : 0u);
    }
    // Of the two bash calls only the undecided `ls` got through, which shows that the denied one
    // was stopped before its tool and not merely reported as refused.
    EXPECT_EQ(tools["bash"]->runs, std::vector<std::string>{R"({"command":"ls"})"});
    EXPECT_TRUE(tools["pwsh"]->runs.empty());
}

// The order matters: the missing seam can be observed only before fill_product_dirs is called, and
// the config errors only after it.
TEST_F(ToolCallRows, PermissionsRowMountFailures) {
    EXPECT_EQ(mount(policy::permissions_row(), root, "allow = []").error().to_string(),
              "the `product-dirs` seam must be filled first");
    fill_product_dirs();
    // Every bad rule is reported in one message, with those from `deny` ahead of those from
    // `allow`. `Read` and `Bash(rm *)` parse, so they are not listed.
    EXPECT_EQ(mount(policy::permissions_row(), root, R"rules(allow = ["Read", "Bash("]
deny = ["(x)", "Bash(rm *)", "Bash x)"])rules")
                  .error()
                  .to_string(),
              "unparseable permission rules: (x), Bash x), Bash(");
    // rfind with position 0 can match only at the start, so this pins the prefix and leaves the
    // parser's own wording free.
    EXPECT_EQ(mount(policy::permissions_row(), root, "allow = \"Read\"").error().to_string().rfind("bad config: ", 0), 0u);

    // No rules at all: every call goes on to the approval gate unchanged.
    ASSERT_TRUE(mount(policy::permissions_row(), root));
    EXPECT_EQ(call("write_file", "{}"), ran("write_file"));
    EXPECT_EQ(approver->asked, std::vector<std::string>{"write_file"});
}

// The single quotes and the trailing comma make the first call's arguments invalid JSON. The deny
// rule can match `rm -rf build` only because the repair has already been applied.
TEST_F(ToolCallRows, ArgumentsAreRepairedBeforeTheRulesReadThem) {
    fill_product_dirs();
    ASSERT_TRUE(mount(policy::tool_args_repair_row(), root));
    ASSERT_TRUE(mount(policy::permissions_row(), root, R"rules(deny = ["Bash(rm *)"])rules"));
    EXPECT_EQ(call("bash", "{'command': 'rm -rf build',}"),
              refused("Refused: `bash` is denied by a `[permissions] deny` rule"));
    EXPECT_EQ(call("read_file", "```json\n{\"path\": \"a\"}\n```"), ran("read_file"));
    // These arguments are already valid, so they must arrive byte for byte, with the double space
    // kept. The fenced call before it loses its fence but keeps its inner spacing.
    EXPECT_EQ(call("read_file", R"({"path":  "b"})"), ran("read_file"));
    EXPECT_EQ(tools["read_file"]->runs, (std::vector<std::string>{R"({"path": "a"})", R"({"path":  "b"})"}));
    EXPECT_TRUE(tools["bash"]->runs.empty());
}

// Rows run in mount order: the rules must judge what the tool will get even when the repair row
// is mounted after them.
TEST_F(ToolCallRows, RulesJudgeRepairedArgumentsWhateverTheMountOrder) {
    fill_product_dirs();
    // The permissions row is mounted first on purpose, so plain mount order would show it the
    // unrepaired text.
    ASSERT_TRUE(mount(policy::permissions_row(), root, R"rules(allow = ["Bash(ls *)"]
deny = ["Bash(rm *)"])rules"));
    ASSERT_TRUE(mount(policy::tool_args_repair_row(), root));
    EXPECT_EQ(call("bash", "{'command': 'rm -rf build',}"),
              refused("Refused: `bash` is denied by a `[permissions] deny` rule"));
    EXPECT_TRUE(tools["bash"]->runs.empty());
    // Allowed only in its repaired form: the person is asked.
    approver->asked.clear();
    EXPECT_EQ(call("bash", "{'command': 'ls -la'}"), ran("bash"));
    EXPECT_EQ(approver->asked, std::vector<std::string>{"bash"});
    // The same command in valid form matches `Bash(ls *)` directly and is pre-approved. The list
    // is not cleared in between, so a size still at 1 means that no second question was asked.
    EXPECT_EQ(call("bash", R"({"command": "ls -la"})"), ran("bash"));
    EXPECT_EQ(approver->asked.size(), 1u);
    EXPECT_EQ(tools["bash"]->runs, (std::vector<std::string>{R"({"command": "ls -la"})", R"({"command": "ls -la"})"}));
}

}  // namespace
}  // namespace quorvel::harness
