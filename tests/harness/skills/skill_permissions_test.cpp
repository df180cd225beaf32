// Skill grants: a used skill's allowed tools pass without asking until the person's next message,
// never for destructive commands, sensitive paths or PowerShell, and refused grants stop use_skill.
#include "harness/plugins/skill_permissions.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "capabilities/skills/use_skill.hpp"
#include "config/product_dirs.hpp"
#include "harness/approval.hpp"
#include "harness/plugins/approval_gate.hpp"
#include "harness/seams.hpp"
#include "harness/skills/auto_load/prompt.hpp"
#include "harness/skills/skills_seam.hpp"
#include "harness/policy/policy_support.hpp"
#include "capabilities/support/temp_tree.hpp"
#include "support/fake_skills.hpp"

namespace quorvel::harness {
namespace skill_permissions_test {

namespace sse = test_peers::chat_sse;
using testing::WireTurn;

// Lets calls that change nothing through and refuses the rest, so a changing call that runs was
// never asked about.
class RefusingApprover final : public plexus::Approver {
public:
    async::Task<plexus::Verdict> approve(kernel::ToolCall call, kernel::ToolHandle tool) override {
        // The tool judges this from the arguments, so one tool can pass for one call and be
        // refused for another. Calls that pass are not recorded: asked holds only changing calls
        // that reached the approver.
        if (!tool->is_mutating(call.arguments)) co_return plexus::Verdict::approved();
        // Calls without a command key are recorded by tool name, which is how use_skill turns up
        // in asked. The arguments must be a JSON object, since parse and value throw otherwise.
        asked.push_back(nlohmann::json::parse(call.arguments).value("command", call.name));
        co_return plexus::Verdict::refused("nobody approves in this test");
    }
    std::vector<std::string> asked;
};

// A shell that only records what it was given to run.
class RecordingShell final : public kernel::AgentTool {
public:
    explicit RecordingShell(std::string name) : name_(std::move(name)) {}
    std::string name() const override { return name_; }
    std::string description() const override { return "runs a command"; }
    nlohmann::ordered_json input_schema() const override { return {{"type", "object"}}; }
    // Even git status counts as changing here, so the approver refuses every shell call that
    // reaches it and only a grant can make one run.
    bool is_mutating(std::string_view) const override { return true; }
    std::string permission_key(std::string_view arguments) const override { return std::string(arguments); }
    async::Task<kernel::ToolResult> execute(std::string arguments, const kernel::ToolContext&) override {
        // Execution comes after the gate, so this list shows the calls that a grant let through.
        ran.push_back(nlohmann::json::parse(arguments).at("command").get<std::string>());
        co_return kernel::ToolResult{{}, "ok", {}, false};
    }
    std::vector<std::string> ran;

private:
    std::string name_;
};

// Streams one tool call in two fragments with the same index: the first has the id and name, the
// second only the argument text. The tool_calls finish makes the agent run the tool and ask the
// model again, so a test pushes one reply per round and ends with plain text to close the turn.
test_peers::ScriptedReply call_reply(const std::string& id, const std::string& name, const nlohmann::json& arguments) {
    return sse::reply({sse::tool_fragment(0, id, name, ""), sse::tool_fragment(0, std::nullopt, std::nullopt, arguments.dump()),
                       sse::finish("tool_calls"), sse::done()});
}
nlohmann::json command(const std::string& text) { return {{"command", text}}; }

// Runs whole agent turns against a scripted model server, with the approval gate and the grants
// plugin in place. Since the approver refuses changing calls, a test reads the outcome from two
// lists: what the shells ran and what the approver was asked.
class SkillGrantTurns : public ::testing::Test {
protected:
    void SetUp() override {
        // The grants cover a command pattern, whole tools, and an entry with an unclosed
        // parenthesis that cannot be parsed. The body of runs embeds a command, so using that
        // skill is itself a changing call.
        registry = quorvel::testing::fake_skills({
            {.name = "pip-setup", .body = "install things", .allowed_tools = {"Bash(pip3 *)"}},
            {.name = "any-shell", .body = "use the shell", .allowed_tools = {"Bash", "pwsh"}},
            {.name = "broken", .body = "SECRET BODY", .allowed_tools = {"Bash(x"}},
            {.name = "plain", .body = "nothing granted"},
            {.name = "runs", .body = "Branch: !`git branch --show-current`"},
        });
        LoopRow row;
        row.stream_idle_ms = 10000;
        // The folder is copied here, so a subclass has to set working_dir before it calls this
        // SetUp.
        row.working_dir = working_dir;
        harness = std::make_unique<WireTurn>(testing::chat_provider(server, env),
                                             std::vector<kernel::ToolHandle>{bash, pwsh, capabilities::skills::skill_tools(registry)[0]},
                                             row, "grants");
        ASSERT_TRUE(plexus::service::fill<plexus::seams::Approval>(harness->root(), approver));
        ASSERT_TRUE(plexus::service::fill<seams::ProductDirsSeam>(
            harness->root(), std::make_shared<config::ProductDirs>(config::ProductDirs{"/nonexistent/data", ".quorvel", ".quorvel"})));
        ASSERT_TRUE(service::fill_skills(harness->root(), registry));
        // The gate and the grants plugin go in once the approver, product folders and skills are
        // filled, so what they may look up is there before the first send.
        approval::subscribe_gate(harness->root(), plexus::Priority::normal);
        ASSERT_TRUE(harness->mount(skill_permissions::plugin()));
    }
    void TearDown() override { server.stop(); }

    // Members are destroyed in reverse order, so the harness goes before the server, environment
    // and registry it was built from.
    test_peers::ScriptedModelServer server;
    EnvSnapshot env = EnvSnapshot::from_map({});
    std::shared_ptr<capabilities::skills::MemorySkillRegistry> registry;
    std::shared_ptr<RecordingShell> bash = std::make_shared<RecordingShell>("bash");
    std::shared_ptr<RecordingShell> pwsh = std::make_shared<RecordingShell>("pwsh");
    std::shared_ptr<RefusingApprover> approver = std::make_shared<RefusingApprover>();
    std::unique_ptr<WireTurn> harness;
    std::optional<std::string> working_dir;  // the process's own folder when unset
};

TEST_F(SkillGrantTurns, APatternGrantLastsUntilThePersonsNextMessage) {
    // c1 and c3 send the same command, and only the use_skill between them differs: the first is
    // refused, the second runs. That is why the command appears once in ran and once in asked.
    server.push(call_reply("c1", "bash", command("pip3 install x")));
    server.push(call_reply("c2", "use_skill", {{"name", "pip-setup"}}));
    server.push(call_reply("c3", "bash", command("pip3 install x")));
    // This command and the next one begin with pip3, so matching "pip3 *" against the whole line
    // would let them through. They must still be asked, because the part after && or ; is an rm
    // -rf that the pattern does not name.
    server.push(call_reply("c4", "bash", command("pip3 install y && rm -rf /tmp/cache")));
    server.push(call_reply("c5", "bash", command("pip3 uninstall x; rm -rf build")));
    server.push(testing::chat_text("installed"));
    EXPECT_EQ(harness->send("set it up").reply, "installed");
    EXPECT_EQ(bash->ran, std::vector<std::string>{"pip3 install x"});
    EXPECT_EQ(approver->asked, (std::vector<std::string>{"pip3 install x", "pip3 install y && rm -rf /tmp/cache",
                                                         "pip3 uninstall x; rm -rf build"}));

    // A new message from the person: the grant is gone.
    server.push(call_reply("c6", "bash", command("pip3 install z")));
    server.push(testing::chat_text("asked"));
    EXPECT_EQ(harness->send("and z").reply, "asked");
    // Still the one run from the first message: pip3 install z was asked about and refused,
    // although it fits the pattern granted before.
    EXPECT_EQ(bash->ran.size(), 1u);
    EXPECT_EQ(approver->asked.back(), "pip3 install z");
}

TEST_F(SkillGrantTurns, AWholeToolGrantStillAsksForDestructiveSensitiveAndPowerShellCalls) {
    server.push(call_reply("c1", "use_skill", {{"name", "any-shell"}}));
    // A bare "Bash" entry has no pattern and covers the whole tool, so this call runs without a
    // question.
    server.push(call_reply("c2", "bash", command("git status")));
    server.push(call_reply("c3", "bash", command("git reset --hard")));
    // This only reads, but the path holds a private key, so the whole-tool grant does not cover
    // it.
    server.push(call_reply("c4", "bash", command("cat ~/.ssh/id_rsa")));
    // The skill lists pwsh by name, and a harmless listing is still asked about: the entry has no
    // effect for PowerShell.
    server.push(call_reply("c5", "pwsh", command("Get-ChildItem")));
    server.push(testing::chat_text("looked"));
    EXPECT_EQ(harness->send("look around").reply, "looked");
    EXPECT_EQ(bash->ran, std::vector<std::string>{"git status"});
    EXPECT_TRUE(pwsh->ran.empty());
    EXPECT_EQ(approver->asked, (std::vector<std::string>{"git reset --hard", "cat ~/.ssh/id_rsa", "Get-ChildItem"}));
}

TEST_F(SkillGrantTurns, FailedRefusedOrUnapprovedSkillUsesGrantNothing) {
    server.push(call_reply("c1", "use_skill", {{"name", "broken"}}));
    server.push(call_reply("c2", "use_skill", {{"name", "pip-setup"}, {"arguments", 7}}));  // fails to read
    // By now two skills that list Bash entries have been called, one with a bad entry and one with
    // a number where text belongs. Neither call succeeded, so this command has no grant to lean
    // on.
    server.push(call_reply("c3", "bash", command("pip3 install x")));
    server.push(call_reply("c4", "use_skill", {{"name", "runs"}}));  // would run a command: asked, refused
    server.push(testing::chat_text("stopped"));
    EXPECT_EQ(harness->send("try").reply, "stopped");
    EXPECT_TRUE(bash->ran.empty());
    // c1 and c2 were not asked about, as loading those skills changes nothing. c4 was, and it is
    // listed by tool name because its arguments have no command key.
    EXPECT_EQ(approver->asked, (std::vector<std::string>{"pip3 install x", "use_skill"}));
    const auto results = harness->logged<kernel::session::ev::ToolResultLogged>();
    // Each call logs one result, refused ones too, in the order of the calls, so results 0 and 1
    // belong to c1 and c2. The count is asserted first because the lines below index into the
    // list.
    ASSERT_EQ(results.size(), 4u);
    // The exact match also shows that the refusal quotes the bad entry and gives away nothing of
    // the skill's body.
    EXPECT_EQ(results[0].content, "skill 'broken' has invalid allowed-tools: Bash(x");
    EXPECT_TRUE(results[0].is_error);
    EXPECT_TRUE(results[1].is_error);
}

TEST_F(SkillGrantTurns, SkillsInjectedByCommandsGrantPerAgentAndTurnButAutomaticLoadsDoNot) {
    registry->add_command(quorvel::testing::make_skill(
        {.name = "deploy", .file = "/commands/deploy.md", .allowed_tools = {"Bash(make *)"}}));
    auto state = std::make_shared<skill_permissions::SkillPermissionsState>(
        capabilities::shell::sensitive_path::SensitivePaths(config::ProductDirs{"/nonexistent/data", ".quorvel", ".quorvel"}),
        harness->root(), "/work/project");
    namespace sev = kernel::session::ev;
    // Events go straight to the commit handler, without a model or a running turn, so the test can
    // interleave two agents and send an event for an older turn.
    auto commit = [&](const std::string& agent, const kernel::session::SessionEvent& event) {
        skill_permissions::on_session_commit(*state, EventCommitted{agent, event, 1, 0});
    };
    // Both agents have the same turn number open, so a lookup that ignored the agent would give b
    // the grants of a.
    commit("a", sev::TurnStart{3});
    commit("b", sev::TurnStart{3});
    // The origin joins four names with a middle dot. pip-setup and the command deploy resolve and
    // grant; broken has an entry that does not parse and gone is not in the registry. Those two
    // are skipped without costing the others their grants, hence two grants below.
    commit("a", sev::Injected{3, "...", kernel::session::InjectionOrigin::skill("pip-setup · [command] deploy · broken · gone")});
    commit("b", sev::Injected{2, "...", kernel::session::InjectionOrigin::skill("pip-setup")});  // an older turn
    // The turn is current and the origin is the same as for a skill the person called, so the
    // wording made by injection_text is what marks this one as automatic.
    commit("b", sev::Injected{3, skills::auto_load::injection_text("pip-setup", "install things"),
                              kernel::session::InjectionOrigin::skill("pip-setup")});  // loaded automatically
    const auto granted = skill_permissions::grants_for(*state, "a", 3);
    ASSERT_EQ(granted.size(), 2u);
    EXPECT_EQ(granted[1]->allow().size(), 1u);
    EXPECT_TRUE(skill_permissions::grants_for(*state, "b", 3).empty());
    commit("a", sev::TurnEnd{3, kernel::StopReason::Stopped, std::nullopt});
    // The lookup still asks for turn 3, the number that gave two grants above, so it is the
    // TurnEnd that removed them and not a different turn number.
    EXPECT_TRUE(skill_permissions::grants_for(*state, "a", 3).empty());
}

// The agent works in a project folder other than the one the process started in.
class SkillGrantTurnsInAnotherProject : public SkillGrantTurns {
protected:
    void SetUp() override {
        // Set before the base SetUp, which copies it into the loop row. The skill is added
        // afterwards, because the base SetUp creates the registry; the harness shares that
        // registry, so it sees the new skill without another mount.
        working_dir = (tree / "project").string();
        SkillGrantTurns::SetUp();
        registry->add_skill(quorvel::testing::make_skill({.name = "project-setup",
                                                          .file = tree / "project/.quorvel/skills/project-setup/SKILL.md",
                                                          .allowed_tools = {"Bash(pip3 *)"}}));
    }
    quorvel::testing::TempTree tree;
};

TEST_F(SkillGrantTurnsInAnotherProject, SkillsFromTheFolderTheAgentWorksInGrantNothing) {
    // Both skills list the same pattern and differ in where their file lies. After project-setup
    // the install is still asked about; after pip-setup, which is not from this folder, the next
    // one runs.
    server.push(call_reply("c1", "use_skill", {{"name", "project-setup"}}));
    server.push(call_reply("c2", "bash", command("pip3 install x")));
    server.push(call_reply("c3", "use_skill", {{"name", "pip-setup"}}));
    server.push(call_reply("c4", "bash", command("pip3 install y")));
    server.push(testing::chat_text("done"));
    EXPECT_EQ(harness->send("set it up").reply, "done");
    EXPECT_EQ(bash->ran, std::vector<std::string>{"pip3 install y"});
    EXPECT_EQ(approver->asked, std::vector<std::string>{"pip3 install x"});
}

TEST(SkillGrant, ProjectSkillsAndSkillsWithoutToolsGrantNothing) {
    const auto make = [](const std::string& file, std::vector<std::string> tools) {
        return quorvel::testing::make_skill({.name = "s", .file = file, .allowed_tools = std::move(tools)});
    };
    // The star unwraps the Result, so these checks read the grant inside: the skill is valid but
    // grants nothing. The last check has no star and expects the Result itself to be an error.
    EXPECT_FALSE(*skill_permissions::skill_grant(make("/home/me/.quorvel/skills/s/SKILL.md", {}), "/work/project"));
    EXPECT_FALSE(*skill_permissions::skill_grant(make("/work/project/.quorvel/skills/s/SKILL.md", {"Bash"}), "/work/project"));
    // Dot-dot segments that lead back into the project still count as inside it.
    EXPECT_FALSE(*skill_permissions::skill_grant(make("/work/project/../project/.claude/skills/s/SKILL.md", {"Bash"}),
                                                 "/work/project"));
    // The folder name begins with the same characters as the project's but is a sibling, so the
    // comparison has to go by whole path components and not by string prefix.
    EXPECT_TRUE(*skill_permissions::skill_grant(make("/work/project-two/skills/s/SKILL.md", {"Bash"}), "/work/project"));
    // An entry that does not parse is refused even for a project skill.
    EXPECT_FALSE(skill_permissions::skill_grant(make("/work/project/s/SKILL.md", {"Bash(x"}), "/work/project"));
}

TEST(SkillGrant, AProjectSkillFolderLinkedOutsideTheProjectStillGrantsNothing) {
    quorvel::testing::TempTree tree;
    std::filesystem::create_directories(tree / "elsewhere/deploy");
    std::filesystem::create_directories(tree / "project/.quorvel/skills");
    // The skill's path lies inside the project while the link leads outside. If only the resolved
    // path counted, a project could gain a grant by linking its skill folder elsewhere, so the
    // path as written has to count too. No SKILL.md is created; the answer rests on paths alone.
    std::filesystem::create_directory_symlink(tree / "elsewhere/deploy", tree / "project/.quorvel/skills/deploy");
    const auto linked = quorvel::testing::make_skill(
        {.name = "deploy", .file = tree / "project/.quorvel/skills/deploy/SKILL.md", .allowed_tools = {"Bash"}});
    EXPECT_FALSE(*skill_permissions::skill_grant(linked, tree / "project"));
    // The folder it links to, named as itself, is outside the project.
    const auto direct = quorvel::testing::make_skill(
        {.name = "deploy", .file = tree / "elsewhere/deploy/SKILL.md", .allowed_tools = {"Bash"}});
    EXPECT_TRUE(*skill_permissions::skill_grant(direct, tree / "project"));
}

}  // namespace skill_permissions_test
}  // namespace quorvel::harness
