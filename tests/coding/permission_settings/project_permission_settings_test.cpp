// Project rule proposals on real settings files: which calls get no offer, the exact rule that
// is written, and an offer refused once the project or its settings changed since.
#include "coding/permission_settings/project_permission_settings.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

#include "base/async/runtime.hpp"
#include "support/git_repo.hpp"

namespace quorvel::coding::permission_settings {
namespace {

namespace fs = std::filesystem;
using quorvel::testing::write_text;

// Reads the raw bytes without newline conversion. A file that cannot be opened gives an empty
// string.
std::string file_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Building the arguments through the JSON library escapes tabs, newlines and quotes in the
// command, so the blank-command case still yields arguments that parse. The tool name can be
// changed to send the same arguments to another tool.
kernel::ToolCall bash_call(const std::string& command, const std::string& tool = "bash") {
    return kernel::ToolCall{"c1", tool, nlohmann::json{{"command", command}}.dump()};
}

class ProjectRules : public ::testing::Test {
protected:
    quorvel::testing::ScratchDir scratch;
    fs::path project = scratch / "project";
    // Where a saved rule must land. It has to agree with the project folder name given to `dirs`
    // below.
    fs::path local = project / ".quorvel" / "settings.local.json";
    config::ProductDirs dirs{scratch / "data", ".quorvel", ".quorvel"};
    config::PermissionsConfig configured;
    // Shared with the settings object, so a test can move the working directory after an offer has
    // been made.
    std::shared_ptr<LiveWorkingDir> live = std::make_shared<LiveWorkingDir>(project);
    async::Runtime rt{async::RuntimeOptions{2}};

    // Only the project folder is made. The settings folder stays absent, so saving a rule has to
    // create it.
    void SetUp() override { fs::create_directories(project); }

    // The store as the assembly makes it, from the settings as they are now.
    std::shared_ptr<ProjectPermissionSettings> store() {
        auto loaded = load_permission_settings(configured, dirs.user_data_dir, dirs.project_dir_name, project);
        // An EXPECT is used because ASSERT returns without a value and cannot stand in a function
        // that returns one. After a failed load the null rules are passed on and the test is
        // already marked as failed.
        EXPECT_TRUE(loaded) << loaded.error().to_string();
        return std::make_shared<ProjectPermissionSettings>(
            ProjectPermissionInputs{project, dirs, configured, loaded ? loaded->rules : nullptr, live});
    }
    std::optional<plexus::ProjectRuleProposal> propose(const kernel::ToolCall& call) {
        // Builds a new store on each call, so the offer reflects the settings files as they are at
        // that moment. Tests that offer and then apply keep one store themselves.
        return rt.block_on(store()->propose_rule(call));
    }
};

TEST_F(ProjectRules, CallsThatAreOfferedNoRule) {
    // The deny rule comes from a settings file and the allow rule below from the configuration, so
    // the table covers both sources.
    write_text(project / ".claude" / "settings.json", R"json({"permissions": {"deny": ["Bash(git push:*)"]}})json");
    configured.allow = {"Bash(cargo build)"};
    struct Case {
        const char* name;
        kernel::ToolCall call;
    };
    // "echo " is 5 bytes, so 8,188 more make 8,193, one over the limit, while the last check uses
    // 8,187 to reach exactly 8,192. `cargo  build` has two spaces and still counts as allowed by
    // `Bash(cargo build)`, because the command is normalised before it is compared.
    const Case cases[] = {
        {"a wildcard", bash_call("rm *.o")},
        {"a single-character wildcard", bash_call("ls a?.rs")},
        {"8,193 bytes", bash_call("echo " + std::string(8188, 'a'))},
        {"empty", bash_call("")},
        {"blank", bash_call(" \t\n")},
        {"a project deny", bash_call("git push origin main")},
        {"already allowed", bash_call("cargo  build")},
        {"another tool", kernel::ToolCall{"c1", "read_file", R"({"file_path":"src/a.rs"})"}},
        {"the background shell", bash_call("make test", "bash_start")},
        {"no command", kernel::ToolCall{"c1", "bash", R"({"cmd":"make"})"}},
        {"arguments that do not parse", kernel::ToolCall{"c1", "bash", "{make"}},
    };
    for (const Case& c : cases) EXPECT_EQ(propose(c.call), std::nullopt) << c.name;
    // 8,192 bytes are still offered.
    EXPECT_NE(propose(bash_call("echo " + std::string(8187, 'a'))), std::nullopt);
}

TEST_F(ProjectRules, TheNormalisedCommandIsOfferedAndWrittenAsItsExactRule) {
    // The outer spaces and the doubled inner one must disappear from the rule, leaving `make
    // test`.
    const kernel::ToolCall call = bash_call("  make  test ");
    auto settings = store();
    const auto proposal = rt.block_on(settings->propose_rule(call));
    ASSERT_TRUE(proposal);
    EXPECT_EQ(proposal->rule, "Bash(make test)");
    EXPECT_EQ(proposal->file, local.string());

    // The original call is passed again with its untidy spacing, so applying must arrive at the
    // same normalised rule as the offer did.
    auto saved = rt.block_on(settings->apply_proposal(call, *proposal));
    ASSERT_TRUE(saved) << saved.error().to_string();
    const auto written = nlohmann::json::parse(file_bytes(local));
    EXPECT_EQ(written["permissions"]["allow"], nlohmann::json::array({"Bash(make test)"}));
    // Loaded again, the rule allows the call: nothing more to offer.
    EXPECT_EQ(propose(call), std::nullopt);
}

TEST_F(ProjectRules, AnOfferIsStaleOnceTheProjectOrItsSettingsChanged) {
    const kernel::ToolCall call = bash_call("make test");
    auto settings = store();
    const auto proposal = rt.block_on(settings->propose_rule(call));
    ASSERT_TRUE(proposal);

    // Only the working directory changes here; the settings are as they were when the offer was
    // made.
    live->set(scratch / "elsewhere");
    auto moved = rt.block_on(settings->apply_proposal(call, *proposal));
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error().to_string(), kStaleProposal);
    EXPECT_FALSE(fs::exists(local));

    // Moving back removes the first cause, so the next refusal can come only from the new deny
    // rule, which covers `make test` by its prefix.
    live->set(project);
    write_text(project / ".claude" / "settings.json", R"json({"permissions": {"deny": ["Bash(make:*)"]}})json");
    auto denied = rt.block_on(settings->apply_proposal(call, *proposal));
    ASSERT_FALSE(denied);
    EXPECT_EQ(denied.error().to_string(), kStaleProposal);
    EXPECT_FALSE(fs::exists(local));

    // A proposal for another call, or one edited on its way back, is not written either.
    fs::remove(project / ".claude" / "settings.json");
    // The first proposal widens the rule but keeps the right file; the second keeps the rule but
    // points to the user data folder. Each differs from the true offer in one field, so both
    // fields have to be checked.
    for (const plexus::ProjectRuleProposal& forged :
         {plexus::ProjectRuleProposal{"Bash(make:*)", proposal->file},
          plexus::ProjectRuleProposal{proposal->rule, (scratch / "data" / "settings.local.json").string()}}) {
        auto refused = rt.block_on(settings->apply_proposal(call, forged));
        ASSERT_FALSE(refused) << forged.rule;
        EXPECT_EQ(refused.error().to_string(), kStaleProposal);
    }
    EXPECT_FALSE(fs::exists(local));
    EXPECT_FALSE(fs::exists(scratch / "data" / "settings.local.json"));
}

TEST_F(ProjectRules, ALinkedSettingsFileIsNeverWrittenThrough) {
    const fs::path target = scratch / "target.json";
    write_text(target, "{}");
    fs::create_directories(local.parent_path());
    fs::create_symlink(target, local);
    // Built by hand with empty rules, because `store()` loads the settings first and the loader
    // refuses a symbolic link at this path.
    auto settings = std::make_shared<ProjectPermissionSettings>(ProjectPermissionInputs{
        project, dirs, configured, std::make_shared<capabilities::shell::permission_rules::PermissionRules>(), live});
    EXPECT_EQ(rt.block_on(settings->propose_rule(bash_call("make test"))), std::nullopt);
    // No offer was made, so the proposal is written out here. Its rule and file are the ones a
    // regular offer for this call would carry, which leaves the link as the reason for the
    // refusal.
    auto saved = rt.block_on(settings->apply_proposal(bash_call("make test"),
                                                      plexus::ProjectRuleProposal{"Bash(make test)", local.string()}));
    EXPECT_FALSE(saved);
    EXPECT_EQ(file_bytes(target), "{}");
}

TEST_F(ProjectRules, TheApprovalReasonNamesTheRiskAndTheRules) {
    // This deny rule covers neither of the commands below, so it does not decide their first line.
    configured.deny = {"Bash(rm -rf /:*)"};
    auto settings = store();
    const std::string risky = settings->approval_reason(bash_call("sudo make install"));
    const std::string plain = settings->approval_reason(bash_call("make test"));
    // The reason is the first line of the text. If there were no line break, find would give npos
    // and substr would return the whole text.
    EXPECT_EQ(risky.substr(0, risky.find('\n')), "privilege escalation via sudo");
    EXPECT_EQ(plain.substr(0, plain.find('\n')), kOrdinaryPolicyReason);
    // The rules' account follows on the next line.
    EXPECT_GT(plain.size(), kOrdinaryPolicyReason.size() + 1);
    // Compares only the opening characters, since the rules' account may follow. The call is not a
    // shell call and has no command, yet it still gets the ordinary reason.
    EXPECT_EQ(settings->approval_reason(kernel::ToolCall{"c", "read_file", "{}"}).substr(0, kOrdinaryPolicyReason.size()),
              kOrdinaryPolicyReason);

    live->set(scratch / "elsewhere");
    // The whole text is compared here: once the project has changed, no account of the rules is
    // added.
    EXPECT_EQ(settings->approval_reason(bash_call("make test")), kProjectChangedReason);
    // The last argument is a null working directory, which must give a reason of its own and not
    // be dereferenced.
    auto blind = std::make_shared<ProjectPermissionSettings>(ProjectPermissionInputs{project, dirs, configured, nullptr, nullptr});
    EXPECT_EQ(blind->approval_reason(bash_call("make test")), kUnavailableDirReason);
}

}  // namespace
}  // namespace quorvel::coding::permission_settings
