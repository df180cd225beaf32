// The coding skill rows: the skills description in its three shapes, skills-host's configuration,
// and the weak-model reminder that goes out only with the first request of the first turn.
#include "coding/host_rows/skills_host_rows.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "harness/commands.hpp"
#include "harness/fixture.hpp"
#include "harness/policy/policy_support.hpp"
#include "harness/prompts.hpp"
#include "harness/seams.hpp"
#include "harness/skills/skills_seam.hpp"
#include "support/fake_skills.hpp"

namespace quorvel::coding::host_rows::skills_rows_test {
namespace {

namespace sse = test_peers::chat_sse;

// Checks the skill rows in three ways: the description and the model name test as plain functions,
// the reminder over a scripted model server, and the mounted rows through the seams they fill. For
// the reminder, reminded_requests() plays two turns and searches the request bodies the server
// received. The mount tests share a fixture that fills the tools, prompt and command seams first,
// then look into those registries after the mount. Skill registries come from load_dirs() or
// fake_skills(), and the binding carries them to the row.
TEST(SkillsDescription, WithoutAnyFolderItSaysSo) {
    SkillsHostBinding binding;
    binding.registry = capabilities::skills::registry::load_dirs({});
    EXPECT_EQ(skills_description(*binding.registry, binding),
              "SKILLS — 0 loaded. This runtime was started without skill directories.");
}

TEST(SkillsDescription, ListsTheFoldersWhereToAddSkillsAndThePluginFolders) {
    SkillsHostBinding binding;
    // The count stays 0 while both folders are still listed: what is shown is where skills are
    // looked for, not where some were found.
    binding.registry = capabilities::skills::registry::load_dirs({"/p/.claude/skills", "/h/.quorvel/skills"});
    binding.project_skill_dir = "/p/.quorvel/skills";
    binding.user_skill_dir = "/h/.quorvel/skills";
    binding.plugin_skill_dirs = {"/plug/a/skills", "/plug/b/skills"};
    const std::string text = skills_description(*binding.registry, binding);
    EXPECT_TRUE(text.starts_with("SKILLS — 0 loaded. A skill is `<name>/SKILL.md`")) << text;
    // The folders appear in the order given to load_dirs, one to a line and indented by two
    // spaces.
    EXPECT_NE(text.find("same name:\n  /p/.claude/skills\n  /h/.quorvel/skills\nThe file starts with frontmatter"),
              std::string::npos)
        << text;
    // One long match pins the order as well as the words: the loading warning, the project folder,
    // the user folder, the plugin folders joined by a comma on one line, and then the list_skills
    // hint.
    EXPECT_NE(text.find("reported as a loading warning.\nTo add a skill for the person, write it under "
                        "`/p/.quorvel/skills` for this project or `/h/.quorvel/skills` for every project — ask which if "
                        "they did not say. A new session loads it; in the terminal UI, `/plugin reload` loads it into "
                        "this one.\nInstalled plugins' skills are loaded as `<plugin>:<skill>`, from: /plug/a/skills, "
                        "/plug/b/skills.\n`list_skills` shows what is loaded;"),
              std::string::npos)
        << text;
    EXPECT_TRUE(text.ends_with("Automatic context never executes embedded commands or grants allowed-tools.")) << text;

    // Plugin folders alone still describe how skills are added.
    SkillsHostBinding plugins_only;
    plugins_only.registry = capabilities::skills::registry::load_dirs({});
    plugins_only.plugin_skill_dirs = {"/plug/a/skills"};
    // The plugin folder is enough to avoid the "started without skill directories" text. With no
    // searched folder and no project or user folder set, the parts about them drop out and the
    // count is followed directly by the reload sentence.
    EXPECT_TRUE(skills_description(*plugins_only.registry, plugins_only)
                    .starts_with("SKILLS — 0 loaded.A new session loads it;"));
}

// The match ignores case and may lie inside the name: "ollama/QWEN2.5" counts although the family
// name comes after a prefix. In "qwe-n" the letters are not adjacent, so it does not count, and
// neither does an empty name.
TEST(SkillFirst, WeakModels) {
    for (const char* weak : {"Qwen3-Coder", "deepseek-chat", "ollama/QWEN2.5", "DeepSeek-R1"}) EXPECT_TRUE(is_weak_model(weak)) << weak;
    for (const char* strong : {"gpt-4o", "claude-sonnet", "qwe-n", ""}) EXPECT_FALSE(is_weak_model(strong)) << strong;
}

// Builds a provider that talks to the scripted server under the given model name, the name by
// which the reminder row tells weak models from strong ones.
capabilities::provider::ProviderPtr named_provider(test_peers::ScriptedModelServer& server, const EnvSnapshot& env,
                                                   const std::string& model) {
    namespace chat = capabilities::provider::openai_compat;
    using namespace std::chrono_literals;
    chat::Settings settings = chat::new_settings("sk-test", server.url("/v1/"), model);
    // Kept to milliseconds so that a retry would not hold up the test.
    settings.retry_policy = capabilities::provider::RetryPolicy{1ms, 2ms, 1};
    settings.header_timeout = 10s;
    auto provider = std::make_shared<chat::OpenAiCompatProvider>(std::move(settings), harness::testing::loopback_client(env),
                                                                 capabilities::provider::reasoning::ReasoningHistory::Include);
    // Passes the address of the snapshot, so the caller has to keep env alive as long as the
    // provider is used.
    provider->set_env(&env);
    return provider;
}

// Gives the model something to call, which makes the first turn take two requests. The result text
// plays no part in the checks.
class EchoTool final : public kernel::AgentTool {
public:
    std::string name() const override { return "echo"; }
    std::string description() const override { return "echoes"; }
    nlohmann::ordered_json input_schema() const override { return {{"type", "object"}}; }
    bool is_read_only() const override { return true; }
    std::string permission_key(std::string_view arguments) const override { return std::string(arguments); }
    boost::asio::awaitable<kernel::ToolResult> execute(std::string, const kernel::ToolContext&) override {
        co_return kernel::ToolResult{"", "echoed", {}, false};
    }
};

// How many requests of each turn carried the reminder, for a model name and a registry.
std::vector<bool> reminded_requests(const std::string& model, const harness::skills::SharedSkillRegistry& registry) {
    // Declared before the turn, as is env, so both outlive the provider that uses them.
    test_peers::ScriptedModelServer server;
    EnvSnapshot env = EnvSnapshot::from_map({});
    harness::LoopRow row;
    row.stream_idle_ms = 10000;
    harness::testing::WireTurn turn(named_provider(server, env, model), {std::make_shared<EchoTool>()}, row, "skill-first");
    // The registry is in its seam before the reminder row is mounted, so the row can find the
    // skills.
    EXPECT_TRUE(harness::service::fill_skills(turn.root(), registry));
    EXPECT_TRUE(turn.mount(skill_first_row()));
    // Three replies serve two turns. The first one calls echo, so turn one sends a second request
    // with the tool result and gets "first"; turn two gets "second".
    server.push(sse::reply({sse::tool_fragment(0, "c1", "echo", "{}"), sse::finish("tool_calls"), sse::done()}));
    server.push(harness::testing::chat_text("first"));
    server.push(harness::testing::chat_text("second"));
    turn.send("fix the failing test");
    turn.send("and the other one");
    // One flag for each request in the order received: positions 0 and 1 belong to the first turn,
    // position 2 to the second.
    std::vector<bool> reminded;
    for (const auto& request : server.requests())
        reminded.push_back(request.body.find("you MUST call `use_skill` with that exact listed name NOW") != std::string::npos);
    // Stopped after the bodies have been read.
    server.stop();
    return reminded;
}

TEST(SkillFirst, OnlyTheFirstRequestOfTheFirstTurnOfAWeakModelWithSkills) {
    const auto skills = quorvel::testing::fake_skills({{.name = "debugging", .description = "find bugs"}});
    // Request two belongs to the same turn but follows a tool call, and request three opens a
    // later turn, so neither carries the reminder. The next two lines change one condition each,
    // the model and then the skills, and the reminder disappears altogether.
    EXPECT_EQ(reminded_requests("Qwen3-Coder", skills), (std::vector<bool>{true, false, false}));
    EXPECT_EQ(reminded_requests("gpt-4o", skills), (std::vector<bool>{false, false, false}));
    EXPECT_EQ(reminded_requests("Qwen3-Coder", quorvel::testing::fake_skills({})), (std::vector<bool>{false, false, false}));
}

class SkillsHostMount : public ::testing::Test {
protected:
    // The seams are filled before a row is mounted, because the rows register their tools,
    // fragments and commands there.
    SkillsHostMount() {
        EXPECT_TRUE(plexus::service::fill<plexus::seams::Tools>(root, toolbox));
        EXPECT_TRUE(plexus::service::fill<plexus::seams::SystemPrompt>(root, prompts));
        EXPECT_TRUE(plexus::service::fill<plexus::seams::Commands>(root, commands));
    }
    // The TOML text becomes the row's configuration; left out, the row gets an empty one.
    Result<void> mount(const std::shared_ptr<plexus::Plugin>& row, const std::string& toml = "") {
        return rt.block_on(row->mount(root, harness::testing::config_of(toml)));
    }
    async::Runtime rt{async::RuntimeOptions{1}};
    plexus::App app = plexus::context::new_root_context({}, {});
    plexus::Context root = app.root_context();
    // Held by the fixture as well as by the seam, so a test can look up tools in the same object
    // the row registers them with.
    std::shared_ptr<harness::Toolbox> toolbox =
        std::make_shared<harness::Toolbox>(std::vector<std::string>{}, std::vector<std::string>{}, nullptr, nullptr);
    std::shared_ptr<plexus::PromptRegistry> prompts = harness::seams::new_prompt_registry();
    std::shared_ptr<harness::CommandRegistry> commands = std::make_shared<harness::CommandRegistry>();
};

TEST_F(SkillsHostMount, BindsTheRuntimeRegistryAndItsCatalog) {
    auto binding = std::make_shared<SkillsHostBinding>();
    binding->registry = quorvel::testing::fake_skills({{.name = "a"}});
    // Written by hand rather than rendered, so the equality check at the end shows that the row
    // passes the binding's text on unchanged.
    binding->catalog = "=== AVAILABLE SKILLS ===\n- a";
    auto mounted = mount(skills_host_row(binding), "auto_load = false");
    ASSERT_TRUE(mounted) << mounted.error().to_string();
    // Compares pointers: the seam must hold the binding's own registry, not a second one loaded
    // from the same folders.
    EXPECT_EQ(harness::service::lookup_skills(root), binding->registry);
    EXPECT_TRUE(harness::seams::toolbox_find(*toolbox, "use_skill"));
    EXPECT_TRUE(harness::seams::toolbox_find(*toolbox, "list_skills"));
    EXPECT_TRUE(harness::commands::contains(*commands, "skills"));
    EXPECT_EQ(harness::seams::prompt_fragment_text(*prompts, "skills-catalog"), binding->catalog);
}

TEST_F(SkillsHostMount, ANonBooleanAutoLoadFailsTheMount) {
    auto binding = std::make_shared<SkillsHostBinding>();
    binding->registry = quorvel::testing::fake_skills({});
    binding->catalog = "  \n";
    // A string where a boolean belongs. The mount has to fail rather than fall back to a default.
    auto mounted = mount(skills_host_row(binding), "auto_load = \"sometimes\"");
    ASSERT_FALSE(mounted);
    // The prefix tells the reader of the error which row refused its configuration.
    EXPECT_TRUE(mounted.error().to_string().starts_with("skills-host: ")) << mounted.error().to_string();
}

TEST_F(SkillsHostMount, TheInlineCatalogListsTheSkillsOfTheSeam) {
    // With no skills service in the realm the mount still succeeds and adds no fragment.
    ASSERT_TRUE(mount(skill_catalog_inline_row()));
    EXPECT_EQ(harness::seams::prompt_fragment_text(*prompts, "skills-catalog"), std::nullopt);
    // The seam is filled and the row mounted again on the same root. The first mount left no
    // fragment, so the catalogue found below comes from the second.
    ASSERT_TRUE(harness::service::fill_skills(root, quorvel::testing::fake_skills({{.name = "lint", .description = "style"}})));
    ASSERT_TRUE(mount(skill_catalog_inline_row()));
    const auto catalog = harness::seams::prompt_fragment_text(*prompts, "skills-catalog");
    ASSERT_TRUE(catalog);
    EXPECT_TRUE(catalog->starts_with("=== AVAILABLE SKILLS ===\nRespect explicit user requests")) << *catalog;
    // Each skill line has the form "- name: description", and the last one ends the text without a
    // newline.
    EXPECT_TRUE(catalog->ends_with("say why.\n- lint: style")) << *catalog;
}

}  // namespace
}  // namespace quorvel::coding::host_rows::skills_rows_test
