// The `tool-bash-workspace` row in the tool-call chain over a real workspace with links: what it
// lets through, what it asks and under which key, and what a refusal or a missing approver gives.
#include "gate_fixture.hpp"

#include "capabilities/tools/tool_paths.hpp"
#include "coding/gates/gate_rows.hpp"

namespace quorvel::coding {
namespace {

using gate_testing::Asked;
using gate_testing::kNever;

// Sends shell calls through the mounted gate row and checks which question, if any, reaches the
// approver. The base fixture supplies the workspace, the approver and the call helpers. A test
// fills the approver or leaves it out, sends a command, then takes the recorded questions and
// looks at the mark the call carried past the gate. A mark of 2 means this gate got an approval,
// and a call it did not ask about keeps the mark it came with.
class BashWorkspaceGateTest : public gate_testing::GateFixture {
protected:
    void SetUp() override {
        // Comes first because mount and ws_config work on the fixture that this call prepares.
        GateFixture::SetUp();
        auto mounted = mount(gates::bash_workspace_row(), ws_config());
        ASSERT_TRUE(mounted) << mounted.error().to_string();
        watch_marks();
    }
    // Gives the exact argument text, {"command":"rm $FILE"} for example. Keys for unresolvable
    // commands contain that whole text, so a remembered approval fits only a call with the same
    // arguments.
    static std::string args_of(const std::string& command) { return nlohmann::json{{"command", command}}.dump(); }
};

TEST_F(BashWorkspaceGateTest, AsksAboutOutsideAndSensitiveTargetsUnderTheirKeys) {
    fill_approver();
    // Keys carry real paths, so links are resolved here too. Where /tmp is itself a link, as on
    // macOS, the literal "/tmp" would not match.
    const std::string tmp = std::filesystem::canonical("/tmp").string();
    const std::string outside = "bash (writes outside the workspace)";
    const std::string sensitive = "bash (destructive, sensitive target)";
    struct Case {
        std::string command;
        std::optional<Asked> asked;  // label, permission key, gate key
    };
    // A folder key names the directory that holds the target: /var/data/x.log gives /var/data, /
    // gives itself, and out_link/a.txt gives the directory behind the link. Several outside
    // targets share one question whose keys are sorted, so their order in the command does not
    // matter. A variable, a cd before the removal or sed -i gives no folder key, and the argument
    // text is used instead.
    const std::vector<Case> cases = {
        {"rm -rf build", std::nullopt},
        {"ls -la /var", std::nullopt},
        // A recursive removal outside is never remembered: its folder's grant would cover every sibling tree.
        {"rm -rf /var/data", Asked{outside, kNever, "bashdir::/var"}},
        {"rm /var/data/x.log", Asked{outside, "bashdir::/var/data", "bashdir::/var/data"}},
        {"rm -f /", Asked{outside, "bashdir::/", "bashdir::/"}},
        {"cp a.txt /tmp/x", std::nullopt},
        {"mv src/a.rs /tmp/a.rs", Asked{outside, "bashdir::" + tmp, "bashdir::" + tmp}},
        {"rm out_link/a.txt", Asked{outside, "bashdir::" + out.string(), "bashdir::" + out.string()}},
        {"rm ../out/a.txt /var/x",  // keys sorted
         Asked{outside, quorvel::testing::sorted_keys({"bashdir::/var", "bashdir::" + out.string()}),
               quorvel::testing::sorted_keys({"bashdir::/var", "bashdir::" + out.string()})}},
        {"rm server.pem", Asked{sensitive, kNever, ""}},
        {"rm -rf .git/hooks", Asked{sensitive, kNever, ""}},
        {"rm $FILE", Asked{outside, "bash-unresolvable::key:" + args_of("rm $FILE"), ""}},
        {"cd /x && rm y", Asked{outside, "bash-unresolvable::key:" + args_of("cd /x && rm y"), ""}},
        {"sed -i s/a/b/ f.txt", Asked{outside, "bash-unresolvable::key:" + args_of("sed -i s/a/b/ f.txt"), ""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        const kernel::ToolResult got = shell(c.command);
        EXPECT_FALSE(got.is_error) << got.output;
        // Taking the questions also empties the list, so each round counts only its own.
        std::vector<Asked> asked = approver->take();
        ASSERT_EQ(asked.size(), c.asked ? 1u : 0u);
        ASSERT_FALSE(marks.empty());
        EXPECT_EQ(marks.back(), c.asked ? 2 : 0);  // an approval spares the later gates a second question
        // Without a question there is no entry to index, so the checks below would read past the
        // end of an empty vector.
        if (!c.asked) continue;
        EXPECT_EQ(asked[0].label, c.asked->label);
        EXPECT_EQ(asked[0].permission_key, c.asked->permission_key);
        // An empty gate key in the table means that the row does not check it, not that the key
        // has to be empty.
        if (!c.asked->gate_key.empty()) {
            EXPECT_EQ(asked[0].gate_key, c.asked->gate_key);
        }
        EXPECT_TRUE(asked[0].mutating);
    }
    // Without a known home directory the tilde has nothing to expand to, so the check is left out
    // there. The expected label is the one for sensitive targets, not the one for targets outside
    // the workspace.
    if (auto home = capabilities::tools::home_dir()) {
        shell("rm ~/.ssh/known_hosts");
        std::vector<Asked> asked = approver->take();
        ASSERT_EQ(asked.size(), 1u);
        EXPECT_EQ(asked[0].label, sensitive);
        EXPECT_EQ(asked[0].permission_key, kNever);
    }
}

TEST_F(BashWorkspaceGateTest, EveryPowerShellCallIsAskedAndNeverRemembered) {
    fill_approver();
    for (const char* tool : {"pwsh", "pwsh_start"}) {
        SCOPED_TRACE(tool);
        // This command only lists files, so the question comes from the tool being PowerShell and
        // not from what the command does.
        shell("Get-ChildItem", tool);
        std::vector<Asked> asked = approver->take();
        ASSERT_EQ(asked.size(), 1u);
        EXPECT_EQ(asked[0].label, std::string(tool) + " (destructive, sensitive target)");
        EXPECT_EQ(asked[0].permission_key, kNever);
    }
    // bash_start is judged like bash: the removal outside the workspace leads to one question here
    // as well.
    shell("rm -rf /var/data", "bash_start");
    ASSERT_EQ(approver->take().size(), 1u);
}

TEST_F(BashWorkspaceGateTest, AnEarlierApprovalSettlesOnlyTheOutsideQuestion) {
    fill_approver();
    struct Case {
        std::uint8_t mark;
        std::string command;
        bool asked;
    };
    // A mark of 1 or 2 on arrival answers the outside question, including commands whose target
    // cannot be resolved. Sensitive targets and PowerShell are asked about regardless.
    const std::vector<Case> cases = {
        {1, "rm -rf /var/data", false},
        {2, "rm -rf /var/data", false},
        {1, "rm $FILE", false},
        {1, "rm server.pem", true},
        {2, "rm -rf .git", true},
        {1, "echo x", true},  // PowerShell below
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command + " mark " + std::to_string(c.mark));
        preset_mark = c.mark;
        // The command "echo x" doubles as the switch to PowerShell. The other rows run as bash.
        shell(c.command, c.command == "echo x" ? "pwsh" : "bash");
        EXPECT_EQ(approver->take().size(), c.asked ? 1u : 0u);
        // A question approved here sets the mark to 2, so the server.pem row goes from 1 to 2.
        // Where nothing is asked the mark passes unchanged, and a 1 stays a 1.
        EXPECT_EQ(marks.back(), c.asked ? 2 : c.mark);
    }
}

TEST_F(BashWorkspaceGateTest, ARefusalAnswersTheCallAndNothingLaterRuns) {
    fill_approver();
    approver->refusal = "no";
    const kernel::ToolResult got = shell("rm -rf /var/data");
    // The whole result is compared: the call id, the approver's reason in brackets, and the error
    // flag. The refusal takes the place of the tool's own answer.
    EXPECT_EQ(got, (kernel::ToolResult{"c1", "Refused: a destructive command was not approved (no)", {}, true}));
    EXPECT_EQ(runs_of("bash"), 0u);
    EXPECT_TRUE(marks.empty());
}

// No approver is filled in here, so a question that falls due becomes a refusal with a fixed
// reason.
TEST_F(BashWorkspaceGateTest, WithoutAnApproverADueQuestionRefusesAndTheRestRuns) {
    const kernel::ToolResult refused = shell("rm -rf /var/data");
    EXPECT_TRUE(refused.is_error);
    EXPECT_EQ(refused.output, "Refused: a destructive command was not approved (nobody can approve it here)");
    EXPECT_TRUE(shell("pwsh -c x", "pwsh").is_error);
    EXPECT_FALSE(shell("rm -rf build").is_error);
    // The one run is the removal of build, which needs no question. The refused removal never
    // reached the tool.
    EXPECT_EQ(runs_of("bash"), 1u);
}

TEST_F(BashWorkspaceGateTest, OtherToolsAndUnreadableArgumentsPassUntouched) {
    fill_approver();
    // Each row carries the removal that would lead to a question, but in a form the gate does not
    // read: another tool, text that is not JSON, a different key, and an array where an object is
    // expected.
    for (const auto& [tool, arguments] : std::vector<std::pair<std::string, std::string>>{
             {"read_file", R"({"command":"rm -rf /var/data"})"},
             {"bash", "rm -rf /var/data"},
             {"bash", R"({"cmd":"rm -rf /var/data"})"},
             {"bash", R"(["rm -rf /var/data"])"},
         }) {
        SCOPED_TRACE(tool + " " + arguments);
        // call() passes the arguments on as written, which the malformed rows need.
        EXPECT_FALSE(call(tool, arguments).is_error);
        EXPECT_TRUE(approver->take().empty());
    }
}

TEST_F(BashWorkspaceGateTest, MountNeedsProductDirsAndAReadableConfiguration) {
    // A plain root context has no product directories filled in, so mounting must fail with a
    // message that names the seam.
    plexus::App bare = plexus::context::new_root_context({}, {});
    auto without = rt.block_on(gates::bash_workspace_row()->mount(bare.root_context(), harness::testing::config_of("")));
    ASSERT_FALSE(without);
    EXPECT_EQ(without.error().message(), "the `product-dirs` seam must be filled first");
    auto bad = mount(gates::bash_workspace_row(), "working_dir = 3");
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().message().starts_with("bad config: ")) << bad.error().message();
    // A known key of the wrong type stops the mount, while an unknown key is tolerated.
    EXPECT_TRUE(mount(gates::bash_workspace_row(), "unknown = 1"));
}

}  // namespace
}  // namespace quorvel::coding
