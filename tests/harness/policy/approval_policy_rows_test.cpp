// The `approval` row's fixed policy behind the approval gate, and the `tool-open-file-workspace`
// mark over a real tree with links, executables and launchers.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/async/runtime.hpp"
#include "harness/plugins/approval_gate.hpp"
#include "harness/plugins/approval_policy.hpp"
#include "harness/plugins/open_file_workspace.hpp"
#include "harness/plugins/policy_rows.hpp"
#include "harness/seams.hpp"
#include "harness/tool_exec.hpp"
#include "harness/toolbox.hpp"
#include "plexus/core.hpp"
#include "support/scratch_tree.hpp"
#include "../fixture.hpp"

namespace quorvel::harness::approval_policy_test {
namespace {

namespace fs = std::filesystem;
using namespace approval;

// A tool with chosen predicates that says when it ran.
class PredicateTool final : public kernel::AgentTool {
public:
    // The two flags are independent, because the modes look at different ones. A tool may be
    // neither mutating nor read-only, as `lister` below.
    PredicateTool(std::string name, bool mutating, bool read_only)
        : name_(std::move(name)), mutating_(mutating), read_only_(read_only) {}
    std::string name() const override { return name_; }
    std::string description() const override { return "predicates"; }
    nlohmann::ordered_json input_schema() const override { return {{"type", "object"}}; }
    bool is_mutating(std::string_view) const override { return mutating_; }
    bool is_read_only() const override { return read_only_; }
    std::string permission_key(std::string_view arguments) const override { return std::string(arguments); }
    boost::asio::awaitable<kernel::ToolResult> execute(std::string, const kernel::ToolContext&) override {
        co_return kernel::ToolResult{"", name_ + " ran", {}, false};
    }

private:
    std::string name_;
    bool mutating_;
    bool read_only_;
};

// Records the approval mark each call reaches it with.
class MarkRecorder final : public plexus::ChainHandler<ToolCallChain> {
public:
    // Takes the mark before `payload` is moved on. It shows the state in which the handlers ahead
    // of this one left the call.
    plexus::Async<kernel::ToolResult> call(ToolCallChain payload, plexus::Next<ToolCallChain> next) override {
        marks.push_back(payload.approved);
        co_return co_await plexus::event::run_next(std::move(next), std::move(payload));
    }
    std::vector<std::uint8_t> marks;
};

plexus::ApprovalRow policy_row(plexus::ApprovalMode mode, std::vector<std::string> allow = {},
                               std::vector<std::string> deny = {}) {
    plexus::ApprovalRow row;
    row.mode = mode;
    row.allow = std::move(allow);
    row.deny = std::move(deny);
    return row;
}

// Calls the policy directly, without a tree or a gate, so a failure here lies in the decision
// itself.
TEST(ApprovalPolicyDecide, ListsWinOverModesAndModesJudgeThePredicates) {
    using M = plexus::ApprovalMode;
    const PredicateTool reader("read_file", false, true);
    const PredicateTool writer("write_file", true, false);
    const PredicateTool lister("lister", /*mutating=*/false, /*read_only=*/false);
    struct Case {
        plexus::ApprovalRow row;
        const PredicateTool* tool;
        // nullopt means that the call may run; otherwise it is the exact text of the refusal.
        std::optional<std::string> refusal;
    };
    // The first row names `write_file` in both lists under the most lenient mode, so deny beats
    // allow and the mode. The second shows that allow beats the strictest mode. `lister` separates
    // the other two: `deny-risky` asks whether a tool is mutating and lets it through, `read-only`
    // asks whether it is declared read-only and refuses it.
    const std::vector<Case> cases{
        {policy_row(M::yolo, {"write_file"}, {"write_file"}), &writer, denied_by_configuration_text("write_file")},
        {policy_row(M::read_only, {"write_file"}), &writer, std::nullopt},
        {policy_row(M::yolo, {}, {"Write_file"}), &writer, std::nullopt},  // whole names, case-sensitive
        {policy_row(M::deny_risky), &reader, std::nullopt},
        {policy_row(M::deny_risky), &writer, deny_risky_text("write_file")},
        {policy_row(M::deny_risky), &lister, std::nullopt},
        {policy_row(M::yolo), &reader, std::nullopt},
        {policy_row(M::yolo), &writer, std::nullopt},
        {policy_row(M::read_only), &reader, std::nullopt},
        {policy_row(M::read_only), &lister, read_only_text("lister")},  // changes nothing, yet not read-only
        {policy_row(M::read_only), &writer, read_only_text("write_file")},
    };
    for (const Case& c : cases) {
        const plexus::Verdict verdict = ApprovalPolicy(c.row).decide(c.tool->name(), "{}", c.tool);
        EXPECT_EQ(verdict.refusal, c.refusal) << c.tool->name();
    }
    // A tool that cannot be looked at counts as risky.
    EXPECT_EQ(ApprovalPolicy(policy_row(M::deny_risky)).decide("ghost", "{}", nullptr).refusal, deny_risky_text("ghost"));
    // The whole text is pinned, as it tells the user which options lift the refusal. If a flag, a
    // mode or the `permissions` row is renamed, both this string and the message have to follow.
    EXPECT_EQ(deny_risky_text("bash"),
              "`bash` is risky and this harness refuses risky calls without asking (approval mode `deny-risky`, and "
              "nothing here can ask a human).\n  To let it run: rerun with `--profile repl` or `--tui` to be asked, "
              "`--yolo` to allow everything, or allow just this tool with `--patch` on the `permissions` row.");
}

// Unlike the test above, this one sends calls through `run_tool_call`, so handlers and marks take
// part. `SetUp` mounts no policy row: each test mounts the one it needs, and calls made without
// one aren't refused by policy.
class ApprovalRowTree : public ::testing::Test {
protected:
    async::Runtime rt{async::RuntimeOptions{2}};
    plexus::App app = plexus::context::new_root_context({}, {});
    plexus::Context root = app.root_context();
    std::shared_ptr<Toolbox> toolbox =
        std::make_shared<Toolbox>(std::vector<std::string>{}, std::vector<std::string>{}, nullptr, nullptr);

    void SetUp() override {
        for (auto tool : {std::make_shared<PredicateTool>("read_file", false, true),
                          std::make_shared<PredicateTool>("write_file", true, false),
                          std::make_shared<PredicateTool>("open_file", true, false)})
            ASSERT_TRUE(seams::toolbox_insert(*toolbox, "test", tool));
        ASSERT_TRUE(plexus::service::fill<plexus::seams::Tools>(root, toolbox));
    }
    // Hands the result back unchecked, because some tests expect the mount to fail.
    Result<void> mount(const std::shared_ptr<plexus::Plugin>& row, std::string_view config) {
        return rt.block_on(row->mount(root, testing::config_of(config)));
    }
    // `mark` is the approval state the call starts with. The default 0 stands for a call that
    // nobody has judged yet.
    kernel::ToolResult call(std::string tool, std::string arguments, std::uint8_t mark = 0) {
        ToolCallChain payload;
        payload.call = kernel::ToolCall{"c1", std::move(tool), std::move(arguments)};
        payload.approved = mark;
        return rt.block_on(exec::run_tool_call("/", std::move(payload), root, {}));
    }
};

TEST_F(ApprovalRowTree, TheRowFillsTheSeamOnceAndRefusesThroughTheGate) {
    // A mode that isn't known must fail the mount and not fall back to some default. It also must
    // leave the seam free, or the good config below couldn't be mounted on the same root.
    auto bad = mount(policy::approval_row(), "mode = \"careful\"");
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().message().starts_with("bad config: ")) << bad.error().message();

    // The unknown key `extra` is tolerated, unlike a bad mode. `read_file` is on the deny list
    // because `deny-risky` alone would let a reading tool run, so its refusal can only come from
    // the list.
    ASSERT_TRUE(mount(policy::approval_row(), "mode = \"deny-risky\"\ndeny = [\"read_file\"]\nextra = 1"));
    EXPECT_EQ(call("write_file", "{}").output, "Refused: " + deny_risky_text("write_file"));
    EXPECT_EQ(call("read_file", "{}").output, "Refused: " + denied_by_configuration_text("read_file"));
    // A call another gate already marked is not asked about.
    EXPECT_EQ(call("write_file", "{}", static_cast<std::uint8_t>(Approval::Asked)).output, "write_file ran");

    // One provider per seam.
    EXPECT_FALSE(mount(policy::approval_row(), "mode = \"yolo\""));
}

TEST_F(ApprovalRowTree, OpenFileInTheWorkspaceIsMarkedApprovedOnlyWhenUnmarked) {
    quorvel::testing::ScratchTree s;
    s.file("ws/notes.txt", "hi");
    // Only the marking row is mounted, with no policy behind it. All four calls therefore get as
    // far as the recorder, whatever their mark.
    ASSERT_TRUE(mount(policy::open_file_workspace_row(), "working_dir = \"" + (s / "ws").string() + "\""));
    auto recorder = std::make_shared<MarkRecorder>();
    // Subscribed after the row, so that it sees the mark the row has set and not the one the call
    // came with.
    event::subscribe_tool_call(root, recorder, plexus::Priority::normal);

    const std::string inside = nlohmann::json{{"file_path", "notes.txt"}}.dump();
    const std::string missing = nlohmann::json{{"file_path", "gone.txt"}}.dump();
    call("open_file", inside);
    call("open_file", missing);
    call("open_file", inside, static_cast<std::uint8_t>(Approval::Asked));
    call("write_file", inside);
    // In call order: the file inside the workspace goes from 0 to 1, the missing file stays 0, the
    // call that arrives as `Asked` keeps its 2, and `write_file` stays 0 although it names the
    // same file, because the row looks only at `open_file`.
    EXPECT_EQ(recorder->marks, (std::vector<std::uint8_t>{1, 0, 2, 0}));
}

// The answer is true only for a web address or for an existing plain file that lies inside the
// workspace, isn't executable and isn't a launcher. Everything else, including input that can't be
// judged, has to go through approval.
TEST(OpenFileWorkspaceTest, OnlyWebAddressesAndHarmlessFilesInsideNeedNoApproval) {
    quorvel::testing::ScratchTree s;
    const fs::path ws = s.dir("ws");
    s.file("ws/notes.txt");
    s.file("ws/sub/readme.md");
    const fs::path tool = s.file("ws/run.sh");
    // The execute bit is what counts here; without it `run.sh` would be one more plain text file
    // in the workspace.
    fs::permissions(tool, fs::perms::owner_exec, fs::perm_options::add);
    s.file("ws/app.Desktop");
    // The sibling's name begins with `ws`, so comparing paths as plain strings would take
    // `wsx/secret.txt` for a file inside. The check has to compare whole path components.
    s.file("wsx/secret.txt");
    // The name lies inside the workspace and only the target is outside, so the link must be
    // resolved before the place is judged.
    s.link("ws/out_link.txt", s / "wsx/secret.txt");
    s.link("ws/disguised.txt", ws / "app.Desktop");
    // The reverse of `disguised.txt`: there the target is the launcher, here only the name is.
    // Looking at just one end of the link would let one of the two through.
    s.link("ws/launcher.desktop", ws / "notes.txt");
    struct Case {
        nlohmann::json arguments;
        bool approved;
    };
    // Scheme names are matched whatever their case, and only the web schemes pass, so `ftp` is
    // refused. A relative path is taken from `ws`. In the row with the number 3, `file_path` isn't
    // a string, so `path` is used instead; a call with neither key has no target and is refused.
    const std::vector<Case> cases{
        {{{"file_path", "https://example.com/x"}}, true},
        {{{"path", "HTTP://example.com"}}, true},
        {{{"file_path", "ftp://example.com"}}, false},
        {{{"file_path", "notes.txt"}}, true},
        {{{"file_path", 3}, {"path", "sub/readme.md"}}, true},  // the first string: "path"
        {{{"file_path", (ws / "notes.txt").string()}}, true},
        {{{"file_path", "../wsx/secret.txt"}}, false},   // leads out of the working directory
        {{{"file_path", "out_link.txt"}}, false},        // a link leading out
        {{{"file_path", "missing.txt"}}, false},
        {{{"file_path", "sub"}}, false},                 // a folder
        {{{"file_path", "run.sh"}}, false},              // executable
        {{{"file_path", "app.Desktop"}}, false},         // a launcher, whatever the case
        {{{"file_path", "disguised.txt"}}, false},       // a link to a launcher
        {{{"file_path", "launcher.desktop"}}, false},    // a launcher name over a plain file
        {{{"other", "notes.txt"}}, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(open_file_workspace::target_needs_no_approval(c.arguments.dump(), ws), c.approved) << c.arguments;
    // Arguments that don't parse give false and not an exception.
    EXPECT_FALSE(open_file_workspace::target_needs_no_approval("not json", ws));
    // The same relative name is approved with `ws`. With a workspace that doesn't exist there is
    // nothing it could lie inside, so the answer falls back to asking.
    EXPECT_FALSE(open_file_workspace::target_needs_no_approval(R"({"file_path":"notes.txt"})", s / "no_such_dir"));
}

}  // namespace
}  // namespace quorvel::harness::approval_policy_test
