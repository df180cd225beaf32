// A realistic config.toml with every section, read strictly and leniently, and its JSON view.
#include "config/detail/json_view.hpp"
#include "config/load.hpp"
#include "config/read.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace quorvel::config {
namespace {

// Both fixture files are found through this one root, which is fixed when the test is compiled.
const std::filesystem::path kFixtures = std::filesystem::path(QUORVEL_SOURCE_DIR) / "tests/config/fixtures";

// A file that cannot be opened gives an empty string, not an error, so callers have to check for
// that. Binary mode keeps the line endings as stored.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Runs on the result of both the strict and the lenient reader, so the two are held to the same
// literals; a change to config.toml needs a matching change here. The ASSERT lines return from
// this function only, and the calling test goes on.
void check_every_value(const Config& c) {
    EXPECT_EQ(c.default_provider, "work-openai");
    // This is a key of the models table, looked up again further down, not the model id a provider
    // would see. The provider names above and below are table keys in the same way.
    EXPECT_EQ(c.default_model, "sonnet-work");
    EXPECT_EQ(c.evaluator_provider, "local-qwen");
    // Reading leaves "~" as written. The other paths in this function, such as the skill and
    // bookmark folders, are unexpanded too.
    EXPECT_EQ(c.default_workdir, "~/src/quorvel");
    EXPECT_EQ(c.vision_preprocessor_provider, "work-openai");
    EXPECT_EQ(c.language, UiLanguage::en);
    EXPECT_EQ(c.init_prompt_file, "~/.quorvel/init-requirements.md");
    EXPECT_FALSE(c.auto_update);
    EXPECT_TRUE(c.keep_interrupted_context);
    EXPECT_EQ(c.offline_mode, OfflineMode::auto_);
    EXPECT_EQ(c.offline_note, "Internal mirror at https://mirror.corp.example/pypi; no public internet.");

    EXPECT_EQ(c.modes.plan, (ModeModelBinding{"sonnet-work", "high"}));
    // A mode without an effort keeps nullopt; nothing is filled in from the plan mode or from the
    // model's own effort.
    EXPECT_EQ(c.modes.build, (ModeModelBinding{"qwen-local", std::nullopt}));
    EXPECT_EQ(c.compaction.token_limit, 120000u);
    EXPECT_EQ(c.skills.extra_dirs, (std::vector<std::string>{"~/team-skills", "./project-skills"}));
    // Values are given by position: first the long wait (32 attempts, 28800 s in total, 600 s
    // apart), then 8 attempts, 1200 s in total, delays from 15 to 240 s, and 2 evaluator attempts
    // of 300 s. Swapping two integer fields in the struct would still compile and change what
    // these numbers mean.
    EXPECT_EQ(c.goal.recovery, (GoalRecoveryConfig{GoalLongWaitConfig{32, 28800, 600}, 8, 1200, 15, 240, 2, 300}));

    // The count catches an extra table, which lookups by name would miss.
    ASSERT_EQ(c.providers.size(), 2u);
    const ProviderConfig& openai = c.providers.at("work-openai");
    EXPECT_EQ(openai.type, "openai");
    // The key setting holds the text from the file, here a bare variable name and in the account
    // below the ${...} form. Neither is replaced by a variable's value while reading.
    EXPECT_EQ(openai.api_key, "OPENAI_API_KEY");
    EXPECT_EQ(openai.context_window, 1047576u);
    EXPECT_EQ(openai.max_tokens, 32768u);
    EXPECT_EQ(openai.headers, (HeaderMap{{"x-team", "platform"}}));
    EXPECT_EQ(c.providers.at("local-qwen").supports_vision, false);
    EXPECT_EQ(c.provider_accounts.at("anthropic-work").api_key, "${ANTHROPIC_API_KEY}");
    ASSERT_EQ(c.models.size(), 2u);
    EXPECT_EQ(c.models.at("sonnet-work").reasoning_effort, "medium");
    EXPECT_EQ(c.models.at("qwen-local").rank, 2u);

    EXPECT_EQ(c.datalog, (DatalogConfig{true, "logs/datalog"}));
    EXPECT_EQ(c.notifications, (NotificationConfig{true, 30, true, false, false, true}));
    EXPECT_EQ(c.network.upstream_retry_max_attempts, 4u);
    EXPECT_EQ(c.network.proxy.mode, ProxyMode::default_proxy);
    EXPECT_EQ(c.network.proxy.https, "http://proxy.corp.example:3128");
    // Setting the https proxy does not fill in the http one.
    EXPECT_FALSE(c.network.proxy.http);
    EXPECT_EQ(c.telemetry, (TelemetryConfig{false, std::nullopt}));

    const LspConfig& lsp = c.lsp;
    EXPECT_TRUE(lsp.enabled && lsp.auto_detect);
    EXPECT_EQ(lsp.trace, LspTraceLevel::messages);
    EXPECT_EQ(lsp.diagnostics_settle_delay_ms, 250u);
    EXPECT_EQ(lsp.features.hover, LspMode::off);
    EXPECT_EQ(lsp.features.document_symbols, LspMode::on);
    // A feature has three states: on, off, and not set. This one has no value, which differs from
    // the explicit off of hover.
    EXPECT_FALSE(lsp.features.definition);
    const LspServerConfig& rs = lsp.servers.at("rs");
    EXPECT_EQ(rs.command, "rust-analyzer");
    EXPECT_EQ(rs.root_markers, std::vector<std::string>{"Cargo.toml"});
    EXPECT_EQ(rs.options.retry_attempts, 3u);
    EXPECT_EQ(rs.options.retry_interval_ms, 500u);
    // Compared as parsed JSON, so the order of keys does not matter, while nesting and value types
    // do.
    EXPECT_EQ(rs.options.init_options->get(),
              nlohmann::json::parse(R"({"checkOnSave": {"command": "clippy"}, "cargo": {"features": "all"}})"));
    const LspServerConfig& py = lsp.servers.at("py");
    EXPECT_EQ(py.args, std::vector<std::string>{"--stdio"});
    EXPECT_EQ(py.options.init_options_mode, LspMode::off);
    EXPECT_EQ(py.options.settings_file, "lsp/pyright.json");
    EXPECT_EQ(py.options.features.diagnostics, LspMode::on);

    EXPECT_EQ(c.subagent.max_concurrent, 4u);
    EXPECT_EQ(c.subagent.max_rounds, 60u);
    EXPECT_EQ(c.subagent.codex, "read-only");
    EXPECT_EQ(c.subagent.claude, "accept-edits");
    // The size has to be asserted before indexing, because reading past the end of a vector is
    // undefined.
    ASSERT_EQ(c.subagent.external.size(), 2u);
    EXPECT_EQ(c.subagent.external[0],
              (ExternalSubagentConfig{"reviewer", "claude-code", "claude-opus-4-1", "read-only", false, 900, true}));
    // Settings this entry leaves out stay nullopt and are not taken from the entry before it. The
    // array order of the file is kept.
    EXPECT_EQ(c.subagent.external[1],
              (ExternalSubagentConfig{"codex-fast", "codex", std::nullopt, std::nullopt, false, std::nullopt, false}));
    EXPECT_EQ(c.team.max_members, 4u);
    EXPECT_EQ(c.loop_config.max_rounds, 25u);
    EXPECT_EQ(c.coding, (CodingConfig{200, ShellGuardPolicy::prompt, 4}));

    EXPECT_EQ(c.tools.todo, (TodoToolConfig{true, TodoEager::preferred}));
    EXPECT_EQ(c.tools.verrow, (VerrowToolConfig{false, false}));
    EXPECT_EQ(c.tools.output.threshold_bytes, 65536u);
    EXPECT_EQ(c.tools.mcp.tool_search, McpToolSearch::auto_);
    EXPECT_EQ(c.tools.search, (SearchToolConfig{true, true, false, 60, 250000}));

    EXPECT_EQ(c.permissions.automation_approval, AutomationApproval::inherit);
    EXPECT_EQ(c.permissions.default_mode, PermissionMode::accept_edits);
    // Permission rules stay plain strings in file order; wildcards and "~" are not interpreted at
    // this stage.
    EXPECT_EQ(c.permissions.allow, (std::vector<std::string>{"Bash(git *)", "Bash(cargo test *)", "Read(~/src/**)"}));
    EXPECT_EQ(c.permissions.deny, (std::vector<std::string>{"Bash(rm -rf *)", "mcp__github__delete_repo"}));

    const UiConfig& ui = c.ui;
    EXPECT_EQ(ui.theme, UiTheme::dark);
    EXPECT_EQ(ui.screen, UiScreen::rows);
    EXPECT_FALSE(ui.mouse);
    EXPECT_EQ(ui.scrollbar, UiScrollbar::always);
    EXPECT_TRUE(ui.auto_copy_code_blocks);
    EXPECT_FALSE(ui.ai_session_naming);
    EXPECT_TRUE(ui.terminal_status_glyph);
    EXPECT_FALSE(ui.whats_new);
    EXPECT_TRUE(ui.recap);
    EXPECT_EQ(ui.history_replay_max_rows, 400u);
    EXPECT_TRUE(ui.truncate_resumed_history);
    EXPECT_EQ(ui.brand_name, "Quorvel (corp)");
    EXPECT_EQ(ui.oauth_provider_name, "Corp SSO");
    EXPECT_EQ(ui.mode_switch_key, ModeSwitchKey::tab);
    EXPECT_EQ(ui.cd_bookmarks, (std::vector<std::string>{"~/src/quorvel", "~/src/infra"}));
    // This action holds a list of keys, while the question_edit binding below holds a single one.
    EXPECT_EQ(ui.keybindings.newline, (std::vector<std::string>{"shift+enter", "ctrl+j"}));
    EXPECT_EQ(ui.keybindings.question_edit, "ctrl+o");

    EXPECT_EQ(c.plugin, (PluginConfig{true, false}));
    EXPECT_EQ(c.web_search, (WebSearchConfig{"duckduckgo", std::nullopt}));
}

TEST(FixtureConfig, StrictAndLenientReadEveryValue) {
    const std::string text = read_file(kFixtures / "config.toml");
    // Empty text is itself a valid config that yields defaults, so a missing fixture would
    // otherwise show up as dozens of wrong values.
    ASSERT_FALSE(text.empty());

    auto strict = parse_config_strict(text);
    ASSERT_TRUE(strict) << strict.error().display();
    check_every_value(*strict);

    // The empty snapshot keeps variables of the machine running the tests out of the result.
    auto lenient = parse_config_text(text, EnvSnapshot{});
    ASSERT_TRUE(lenient) << lenient.error().to_string();
    // A file the strict reader accepts must not draw warnings from the lenient one.
    EXPECT_TRUE(lenient->warnings.empty());
    check_every_value(lenient->config);
    // Whole-object equality also covers fields the helper does not list, such as the rank of the
    // "sonnet-work" model.
    EXPECT_EQ(lenient->config, *strict);

    // This entry point opens the file itself, so it covers the path from disk to the same Config.
    auto loaded = load_strict(kFixtures / "config.toml", EnvSnapshot{});
    ASSERT_TRUE(loaded) << loaded.error().to_string();
    EXPECT_EQ(*loaded, *strict);
}

TEST(FixtureConfig, JsonViewIsStableAndMatchesTheGolden) {
    const std::string text = read_file(kFixtures / "config.toml");
    auto first = parse_config_strict(text);
    // The second config comes from the other reader on purpose: equal text then shows that the
    // view depends on the values and not on how they were read.
    auto second = parse_config_text(text, EnvSnapshot{});
    ASSERT_TRUE(first && second);
    auto a = config_to_json_text(*first);
    auto b = config_to_json_text(second->config);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(*a, *b);

    // ordered_json keeps the key order of the golden file, so a reordered view fails, while dump()
    // without an indent makes the file's own layout irrelevant. A missing golden file reads as
    // empty text, and parse throws on that.
    auto golden = nlohmann::ordered_json::parse(read_file(kFixtures / "config.json"));
    EXPECT_EQ(*a, golden.dump()) << "view:\n" << nlohmann::ordered_json::parse(*a).dump(2);
}

}  // namespace
}  // namespace quorvel::config
