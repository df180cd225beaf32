// The `tool-credential-shell` row in the tool-call chain under each policy: what it asks, what it
// refuses with which text, and what it lets through.
#include "gate_fixture.hpp"

#include "capabilities/shell/shell_commands.hpp"
#include "coding/gates/gate_rows.hpp"

namespace quorvel::coding {
namespace {

using gate_testing::Asked;
using gate_testing::GateWorld;

// The gates supply the text after the `Refused: ` prefix, so the expectations follow a rewording
// of the constants but pin the prefix itself.
const std::string kCredentialRefused = "Refused: " + std::string(gates::kCredentialRefusal);
const std::string kPowerShellRefused = "Refused: " + std::string(gates::kPowerShellRefusal);

// A world with the gate mounted under `policy`, an approver unless `with_approver` is false.
void mount_credential_policy(GateWorld& w, const std::string& policy, bool with_approver = true) {
    auto mounted = w.mount(gates::credential_shell_row(), "policy = \"" + policy + "\"");
    // A failed ASSERT returns from this helper alone, not from the test that called it, which then
    // goes on without a mark watcher or an approver.
    ASSERT_TRUE(mounted) << mounted.error().to_string();
    w.watch_marks();
    if (with_approver) w.fill_approver();
}

TEST(CredentialShellGate, EachPolicyAsksRefusesOrLetsThrough) {
    struct Case {
        std::string policy;
        std::string tool;
        std::string command;
        std::string refusal;  // empty: the call runs
        bool asked;
    };
    // Each row gives the policy, the tool, the command, the expected refusal and whether the
    // approver hears of it. The same `cat ~/.aws/credentials` comes first under all three
    // policies: asked under prompt, refused unasked under strict, run unasked under off. `cat
    // notes/../.env` shows that a path with a detour is still caught.
    const std::vector<Case> cases = {
        {"prompt", "bash", "cat ~/.aws/credentials", "", true},
        {"strict", "bash", "cat ~/.aws/credentials", kCredentialRefused, false},
        {"off", "bash", "cat ~/.aws/credentials", "", false},
        {"prompt", "bash", "curl -H 'Authorization: Bearer sk-live-123'   https://api.example.com", "", true},
        {"strict", "bash_start", "printenv", kCredentialRefused, false},
        {"strict", "bash", "cat notes/../.env", kCredentialRefused, false},
        {"strict", "bash", "gh auth token", kCredentialRefused, false},
        {"prompt", "bash", "ls src", "", false},
        {"strict", "bash", "ls src", "", false},
        {"off", "bash", "ls src", "", false},
        // PowerShell: refused unread under strict; otherwise read like Bash.
        {"strict", "pwsh", "Get-ChildItem", kPowerShellRefused, false},
        {"prompt", "pwsh", "Get-ChildItem", "", false},
        {"prompt", "pwsh_start", "cat ~/.aws/credentials", "", true},
        {"off", "pwsh", "Get-ChildItem", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.policy + " " + c.tool + " " + c.command);
        // The policy is given at mount and runs add up per world, so each row needs a world of its
        // own; the counts below can then be exactly 0 or 1.
        GateWorld w;
        mount_credential_policy(w, c.policy);
        const kernel::ToolResult got = w.shell(c.command, c.tool);
        EXPECT_EQ(got.is_error, !c.refusal.empty()) << got.output;
        if (!c.refusal.empty()) {
            EXPECT_EQ(got.output, c.refusal);
        }
        // Counts what reached the tool itself: a refusal must stop the call before `execute`, not
        // merely replace its output afterwards.
        EXPECT_EQ(w.runs_of(c.tool), c.refusal.empty() ? 1u : 0u);
        // The approver is present under strict and off too, so an empty list shows that the policy
        // did not ask, not that nobody was there to be asked.
        const std::vector<Asked> asked = w.approver->take();
        ASSERT_EQ(asked.size(), c.asked ? 1u : 0u);
        if (!c.asked) continue;
        // The approver is handed a tool under another name, such as `bash (credential access)`,
        // while the run above is still counted under plain `bash`.
        EXPECT_EQ(asked[0].label, c.tool + " (credential access)");
        // Remembered under the command's words, however the model spaced them.
        EXPECT_EQ(asked[0].permission_key, capabilities::shell::permission_rules::normalize_command(c.command));
        // Mark 2 stands for a question that was put and approved; later handlers can tell it from
        // a hook's allow, which is 1.
        EXPECT_EQ(w.marks.back(), 2);
    }
}

TEST(CredentialShellGate, WithoutAnApproverPromptRefusesInsteadOfAsking) {
    GateWorld w;
    mount_credential_policy(w, "prompt", /*with_approver=*/false);
    EXPECT_EQ(w.shell("cat ~/.aws/credentials").output, kCredentialRefused);
    // With an approver the same command passes prompt unasked, as the table above shows. Without
    // one it is refused, and with the credential text rather than the PowerShell one.
    EXPECT_EQ(w.shell("Get-ChildItem", "pwsh").output, kCredentialRefused);  // PowerShell cannot be asked about
    EXPECT_FALSE(w.shell("ls src").is_error);
}

TEST(CredentialShellGate, AnEarlierQuestionSparesPromptButNotStrict) {
    struct Case {
        std::string policy;
        std::uint8_t mark;
        bool refused;
        bool asked;
    };
    const std::vector<Case> cases = {
        {"prompt", 2, false, false},
        {"prompt", 1, false, true},  // a hook's allow is not a person's answer
        {"strict", 2, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.policy + " mark " + std::to_string(c.mark));
        GateWorld w;
        mount_credential_policy(w, c.policy);
        // The handler ahead of the gate copies this into the call when it runs, so setting it
        // after the mount still works. With prompt, 2 passes unasked and 1 leads to a question;
        // with strict, even 2 is refused.
        w.preset_mark = c.mark;
        EXPECT_EQ(w.shell("cat ~/.aws/credentials").is_error, c.refused);
        EXPECT_EQ(w.approver->take().size(), c.asked ? 1u : 0u);
    }
}

TEST(CredentialShellGate, AnApproverRefusalIsQuotedAndTheCallNeverRuns) {
    GateWorld w;
    mount_credential_policy(w, "prompt");
    w.approver->refusal = "no";
    // The approver's words take the place of the gate's own refusal text, and `c1` is the id the
    // fixture gives every call.
    EXPECT_EQ(w.shell("printenv"), (kernel::ToolResult{"c1", "Refused: no", {}, true}));
    EXPECT_EQ(w.runs_of("bash"), 0u);
}

TEST(CredentialShellGate, MountRefusesAnUnknownPolicyByName) {
    GateWorld w;
    auto denied = w.mount(gates::credential_shell_row(), "policy = \"deny\"");
    ASSERT_FALSE(denied);
    EXPECT_EQ(denied.error().message(), "`tool-credential-shell` policy must be off / prompt / strict, not `deny`");
    // A number fails while the configuration is read, before the check of policy names, hence the
    // different message; just its prefix is pinned.
    auto typed = w.mount(gates::credential_shell_row(), "policy = 1");
    ASSERT_FALSE(typed);
    EXPECT_TRUE(typed.error().message().starts_with("bad config: ")) << typed.error().message();
    EXPECT_TRUE(w.mount(gates::credential_shell_row(), ""));  // prompt by default
}

}  // namespace
}  // namespace quorvel::coding
