// `grants-host`, `modes-host` and `plan-mode-live`: the runtime's permission state placed in a
// tree, plan mode read live at each call and request, and a whole turn over the wire in plan mode.
#include "coding/host_rows/permission_host_rows.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <tuple>

#include <nlohmann/json.hpp>

#include "harness/approval.hpp"
#include "harness/policy/policy_support.hpp"
#include "harness/seams.hpp"
#include "harness/tool_exec.hpp"
#include "harness/toolbox.hpp"
#include "plexus/core.hpp"
#include "plexus/fiber.hpp"

namespace quorvel::coding::host_rows::permission_rows_test {
namespace {

using Json = nlohmann::json;
namespace sse = test_peers::chat_sse;

class PlanProbeTool final : public kernel::AgentTool {
public:
    // The two flags are independent, so a probe can be neither mutating nor read-only, as `lister`
    // is, or claim to be read-only and still be refused, as `schedule_update` is.
    PlanProbeTool(std::string name, bool mutating, bool read_only, std::function<void()> on_run = nullptr)
        : name_(std::move(name)), mutating_(mutating), read_only_(read_only), on_run_(std::move(on_run)) {}
    std::string name() const override { return name_; }
    std::string description() const override { return "probe " + name_; }
    nlohmann::ordered_json input_schema() const override { return {{"type", "object"}}; }
    bool is_mutating(std::string_view) const override { return mutating_; }
    bool is_read_only() const override { return read_only_; }
    std::string permission_key(std::string_view arguments) const override { return std::string(arguments); }
    boost::asio::awaitable<kernel::ToolResult> execute(std::string, const kernel::ToolContext&) override {
        // Counted before the hook and the result, so a count of 0 proves that a refused call never
        // reached the tool body.
        ++runs;
        // Most probes pass no hook, and calling an empty `std::function` would throw.
        if (on_run_) on_run_();
        co_return kernel::ToolResult{"", name_ + " ran", {}, false};
    }
    std::atomic<int> runs{0};

private:
    std::string name_;
    bool mutating_;
    bool read_only_;
    std::function<void()> on_run_;
};

// Gives the same verdict to each request and keeps the tool names in the order they were asked
// about, so a test can also prove that a tool was not asked about.
class ScriptedApprover final : public plexus::Approver {
public:
    explicit ScriptedApprover(bool approves) : approves_(approves) {}
    async::Task<plexus::Verdict> approve(kernel::ToolCall call, kernel::ToolHandle) override {
        asked.push_back(call.name);
        co_return approves_ ? plexus::Verdict::approved() : plexus::Verdict::refused("no");
    }
    std::vector<std::string> asked;

private:
    bool approves_;
};

class AllowsOneMcpTool final : public PlanModeState {
public:
    bool mcp_tool_allowed(std::string_view tool) const override { return tool == "mcp__srv__allowed"; }
};

// Sits in the tool-call chain and notes the approval mark a call carries when it arrives here,
// then passes the call on unchanged. A later call of the same tool overwrites its mark.
class MarkSeen final : public plexus::ChainHandler<harness::ToolCallChain> {
public:
    plexus::Async<kernel::ToolResult> call(harness::ToolCallChain payload,
                                           plexus::Next<harness::ToolCallChain> next) override {
        // Must come before `run_next`, which takes the payload by move.
        marks[payload.call.name] = payload.approved;
        co_return co_await plexus::event::run_next(std::move(next), std::move(payload));
    }
    std::map<std::string, std::uint8_t> marks;
};

// Keeps nothing: it has no note, proposes no rule and reports each save as done. The test needs it
// for its identity, comparing the pointer the tree hands back with the one in the binding.
class CountingRules final : public harness::ProjectRuleStore {
public:
    std::optional<std::string> note(const kernel::ToolCall&) override { return std::nullopt; }
    async::Task<std::optional<plexus::ProjectRuleProposal>> propose(kernel::ToolCall) override { co_return std::nullopt; }
    async::Task<Result<void>> save(kernel::ToolCall, plexus::ProjectRuleProposal) override { co_return ok(); }
};

std::shared_ptr<PermissionBinding> binding_with(std::shared_ptr<ModeSwitches> switches) {
    auto binding = PermissionBinding::standin();
    binding->modes = std::move(switches);
    binding->plan_state = std::make_shared<AllowsOneMcpTool>();
    return binding;
}

// Member order matters here: `root` is taken from `app` and `binding` is built from `switches`, so
// each source has to be declared first.
class PlanGateTree : public ::testing::Test {
protected:
    async::Runtime rt{async::RuntimeOptions{2}};
    plexus::App app = plexus::context::new_root_context({}, {});
    plexus::Context root = app.root_context();
    std::shared_ptr<harness::Toolbox> toolbox = std::make_shared<harness::Toolbox>(
        std::vector<std::string>{}, std::vector<std::string>{}, nullptr, nullptr);
    std::shared_ptr<ModeSwitches> switches = std::make_shared<ModeSwitches>();
    std::shared_ptr<PermissionBinding> binding = binding_with(switches);
    std::shared_ptr<MarkSeen> seen = std::make_shared<MarkSeen>();

    void SetUp() override {
        // The columns are name, mutating, read-only. A failed assertion in here is fatal, and
        // gtest then skips the test body, so no case runs on a half-built tree.
        for (auto [name, mutating, read_only] : std::vector<std::tuple<const char*, bool, bool>>{
                 {"read_file", false, true},
                 {"schedule_update", false, true},  // declares itself read-only
                 {"bash", true, false},
                 {"lister", false, false},
                 {"mcp__srv__read", false, true},
                 {"mcp__srv__write", true, false},
                 {"mcp__srv__allowed", true, false}})
            ASSERT_TRUE(harness::seams::toolbox_insert(*toolbox, "test",
                                                       std::make_shared<PlanProbeTool>(name, mutating, read_only)));
        ASSERT_TRUE(plexus::service::fill<plexus::seams::Tools>(root, toolbox));
        ASSERT_TRUE(rt.block_on(modes_host_row(binding)->mount(root, {})));
        ASSERT_TRUE(rt.block_on(plan_mode_live_row(binding)->mount(root, {})));
        harness::event::subscribe_tool_call(root, seen, plexus::Priority::normal);
    }
    // Sends one call with the arguments `{}` through the tool chain at the root and returns its
    // output text. A refusal comes back as output too, so the tests tell the outcomes apart by
    // comparing strings.
    std::string call(const std::string& tool) {
        harness::ToolCallChain payload;
        payload.call = kernel::ToolCall{"c1", tool, "{}"};
        return rt.block_on(harness::exec::run_tool_call("/", std::move(payload), root, {})).output;
    }
};

TEST_F(PlanGateTree, PlanModeRefusesChangesAndAsksAboutMcpToolsFromTheLiveSwitch) {
    // Off: nothing is refused.
    for (const char* tool : {"bash", "schedule_update", "mcp__srv__write"}) EXPECT_EQ(call(tool), std::string(tool) + " ran");

    // The rows are already mounted; from here on the same tree has to refuse.
    switches->plan_on = true;
    struct Case {
        const char* tool;
        std::string result;
    };
    // Plain tools are either run or blocked, while an MCP tool that makes changes turns on
    // approval. `schedule_update` shows that a tool's own read-only claim is not enough, and
    // `mcp__srv__read` that a read-only MCP tool runs without anyone to ask.
    const std::vector<Case> no_approver{
        {"read_file", "read_file ran"},
        {"lister", "lister ran"},  // changes nothing with these arguments
        {"schedule_update", plan_mode_blocked_text("schedule_update")},
        {"bash", plan_mode_blocked_text("bash")},
        {"mcp__srv__read", "mcp__srv__read ran"},
        {"mcp__srv__allowed", "mcp__srv__allowed ran"},
        {"mcp__srv__write", plan_mode_not_approved_text("mcp__srv__write")},  // nobody to ask
    };
    for (const Case& c : no_approver) EXPECT_EQ(call(c.tool), c.result) << c.tool;
    // The plan state's allowance leaves the same mark as an approver's yes, though no approver is
    // in the tree yet. The read-only MCP tool passes with no mark.
    EXPECT_EQ(seen->marks["mcp__srv__allowed"], static_cast<std::uint8_t>(harness::Approval::Asked));
    EXPECT_EQ(seen->marks["mcp__srv__read"], 0);

    auto refusing = std::make_shared<ScriptedApprover>(false);
    // The refusing approver is filled through a fiber's context so that tearing the fiber down
    // takes it away again, before the approving one is filled at the root.
    const plexus::FiberId fiber = plexus::fiber::spawn(app.core->fibers, "approver", "approver");
    ASSERT_TRUE(plexus::service::fill<plexus::seams::Approval>(root.with_fiber(fiber), refusing));
    EXPECT_EQ(call("mcp__srv__write"), plan_mode_not_approved_text("mcp__srv__write"));
    EXPECT_EQ(call("mcp__srv__read"), "mcp__srv__read ran");
    // One entry: neither the read-only MCP tool nor the calls made before this approver was filled
    // reached it.
    EXPECT_EQ(refusing->asked, std::vector<std::string>{"mcp__srv__write"});
    plexus::fiber::tear_down(app.core->fibers, fiber);

    auto approving = std::make_shared<ScriptedApprover>(true);
    ASSERT_TRUE(plexus::service::fill<plexus::seams::Approval>(root, approving));
    EXPECT_EQ(call("mcp__srv__write"), "mcp__srv__write ran");
    EXPECT_EQ(seen->marks["mcp__srv__write"], static_cast<std::uint8_t>(harness::Approval::Asked));
    EXPECT_EQ(call("bash"), plan_mode_blocked_text("bash"));  // an approver never lets a plain tool through
    // `bash` is missing from the list, so a plain tool is blocked without the approver being asked
    // at all.
    EXPECT_EQ(approving->asked, std::vector<std::string>{"mcp__srv__write"});
}

// One binding is mounted into separate trees to show that grants and switches live in the binding
// and not in a tree.
TEST(PermissionHostRows, GrantsAndModesAreTheRuntimesOwnAcrossRebuiltTrees) {
    async::Runtime rt{async::RuntimeOptions{2}};
    auto switches = std::make_shared<ModeSwitches>();
    auto binding = binding_with(switches);
    // The binding holds its grants through a more general type; the cast reaches `store()`, so
    // that a grant made through the tree can be checked in the store behind it.
    auto store = std::dynamic_pointer_cast<SessionGrants>(binding->grants);
    ASSERT_TRUE(store);
    binding->rule_store = std::make_shared<CountingRules>();

    plexus::App first = plexus::context::new_root_context({}, {});
    ASSERT_TRUE(rt.block_on(grants_host_row(binding)->mount(first.root_context(), {})));
    ASSERT_TRUE(rt.block_on(modes_host_row(binding)->mount(first.root_context(), {})));
    harness::service::lookup_grants(first.root_context())->grant("writedir::/w");
    EXPECT_TRUE(store->store()->is_approved("writedir::/w"));  // the coding gates' store
    EXPECT_EQ(harness::service::lookup_project_rule_store(first.root_context()), binding->rule_store);

    plexus::App rebuilt = plexus::context::new_root_context({}, {});
    ASSERT_TRUE(rt.block_on(grants_host_row(binding)->mount(rebuilt.root_context(), {})));
    ASSERT_TRUE(rt.block_on(modes_host_row(binding)->mount(rebuilt.root_context(), {})));
    EXPECT_TRUE(harness::service::lookup_grants(rebuilt.root_context())->is_granted("writedir::/w"));
    // Looked up before the switches change, so the later expectations prove that this same handle
    // reads them live instead of keeping a copy from mount time.
    auto modes = harness::service::lookup_modes(rebuilt.root_context());
    EXPECT_FALSE(modes->plan());
    switches->plan_on = true;
    switches->accept_edits_on = true;
    EXPECT_TRUE(modes->plan());
    EXPECT_TRUE(modes->accept_edits());

    // A seam already held fails the mount, and the rule store is then left unfilled.
    plexus::App held = plexus::context::new_root_context({}, {});
    // The seam is filled with the very object the row would place, and the mount still fails:
    // being held is what counts, not by what.
    ASSERT_TRUE(plexus::service::fill<harness::seams::GrantsSeam>(held.root_context(), binding->grants));
    EXPECT_FALSE(rt.block_on(grants_host_row(binding)->mount(held.root_context(), {})));
    EXPECT_EQ(harness::service::lookup_project_rule_store(held.root_context()), nullptr);
    // `rebuilt` already had its modes mounted above, so a second mount of the same row is refused.
    EXPECT_FALSE(rt.block_on(modes_host_row(binding)->mount(rebuilt.root_context(), {})));
}

// Streams one tool call in two fragments under index 0: the first brings the id and name with
// empty arguments, the second only the arguments `{}`. The client has to join them before the tool
// can run.
test_peers::ScriptedReply model_calls(const std::string& id, const std::string& name) {
    return sse::reply({sse::tool_fragment(0, id, name, ""), sse::tool_fragment(0, std::nullopt, std::nullopt, "{}"),
                       sse::finish("tool_calls"), sse::done()});
}

// Looks at the last message only, which must have the user role. Searching the dumped JSON finds
// the text whether the content is a plain string or a list of parts. An empty message list gives
// false.
bool ends_with_reminder(const test_peers::RecordedRequest& request) {
    const Json messages = Json::parse(request.body).at("messages");
    return !messages.empty() && messages.back().at("role") == "user" &&
           messages.back().dump().find("PLAN MODE is active. Do NOT create") != std::string::npos;
}

// Returns the whole message as JSON text, or an empty string when no tool message has this id; a
// search in that finds nothing, so the caller's expectation fails. The defaults cover messages
// that lack either field.
std::string tool_result_text(const test_peers::RecordedRequest& request, const std::string& call_id) {
    const Json body = Json::parse(request.body);
    for (const Json& message : body.at("messages"))
        if (message.value("role", "") == "tool" && message.value("tool_call_id", "") == call_id) return message.dump();
    return "";
}

TEST(PlanModeLiveWire, SwitchingPlanModeOnMidTurnRemindsEveryLaterRequestAndRefusesWrites) {
    test_peers::ScriptedModelServer server;
    const EnvSnapshot env = EnvSnapshot::from_map({});
    auto switches = std::make_shared<ModeSwitches>();
    auto binding = binding_with(switches);
    // Turns plan mode on from inside the first tool call, in the middle of the turn. The lambda
    // holds its own shared pointer to the switches.
    auto planner = std::make_shared<PlanProbeTool>("enter_plan", false, true, [switches] { switches->plan_on = true; });
    auto writer = std::make_shared<PlanProbeTool>("write_file", true, false);
    harness::testing::WireTurn turn(harness::testing::chat_provider(server, env), {planner, writer}, harness::LoopRow{},
                                    "plan-live");
    ASSERT_TRUE(turn.mount(modes_host_row(binding)));
    ASSERT_TRUE(turn.mount(plan_mode_live_row(binding)));

    // One reply per request: the first starts `enter_plan`, the second tries `write_file` once
    // plan mode is on, and the third ends the turn with text.
    server.push(model_calls("call_1", "enter_plan"));
    server.push(model_calls("call_2", "write_file"));
    server.push(harness::testing::chat_text("Here is the plan."));
    const harness::TurnOutcome out = turn.send("refactor the parser");
    EXPECT_EQ(out.reply, "Here is the plan.") << out.message.value_or("");

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    // This request was sent before `enter_plan` ran, so the switch was still off.
    EXPECT_FALSE(ends_with_reminder(requests[0]));
    EXPECT_TRUE(ends_with_reminder(requests[1]));
    EXPECT_TRUE(ends_with_reminder(requests[2]));
    // The refusal is matched in lower case and the reminder in capitals, so the case-sensitive
    // searches do not confuse the two.
    EXPECT_NE(tool_result_text(requests[2], "call_2").find("plan mode is active"), std::string::npos);
    EXPECT_EQ(writer->runs, 0);
    // The reminder goes out with the requests only: the second request's reminder is not carried into the third.
    const std::string third = requests[2].body;
    // First and last match coincide when the text occurs once. They would also agree if it were
    // absent, but the check on `requests[2]` above rules that out.
    EXPECT_EQ(third.find("PLAN MODE is active"), third.rfind("PLAN MODE is active"));

    switches->plan_on = false;
    server.push(harness::testing::chat_text("ok"));
    turn.send("go ahead");
    EXPECT_FALSE(ends_with_reminder(server.requests().back()));
}

}  // namespace
}  // namespace quorvel::coding::host_rows::permission_rows_test
