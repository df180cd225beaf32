// `config-file`: the configuration file's description and the settings catalogue as the model reads them.
#include "coding/host_rows/config_file_row.hpp"

#include <gtest/gtest.h>

#include "config/settings.hpp"
#include "harness/fixture.hpp"
#include "harness/operations.hpp"
#include "harness/seams.hpp"

namespace quorvel::coding::host_rows::config_file_test {
namespace {

using quorvel::harness::testing::run_async;

// Splits on line breaks and keeps empty pieces, so the result has one element more than the text
// has breaks: "a\nb" gives two, "a\n" gives "a" and "", and an empty text gives one empty string.
// The size checks below count on this, because a stray trailing break shows up as an extra
// element.
std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(text.substr(start, end - start));
    // The text after the last break is pushed without a check for emptiness, which is why the
    // result is never an empty vector.
    lines.push_back(text.substr(start));
    return lines;
}

TEST(ConfigFileDescription, NamesTheFileAndTheProductThenWhatTheRuntimeTakes) {
    const std::string text = config_file_description({"/home/ada/.quorvel/config.toml", "Quorvel"});
    const std::vector<std::string> lines = split_lines(text);
    // 21 is the opening paragraph, the heading, 18 bullets and the closing paragraph. It is an
    // ASSERT because the checks below index up to lines[20], and the whole text is streamed so a
    // failure shows which line came or went.
    ASSERT_EQ(lines.size(), 21u) << text;
    EXPECT_EQ(lines[0],
              "CONFIG FILE. This runtime was configured from `/home/ada/.quorvel/config.toml` — the Quorvel home's "
              "`config.toml`, unless the front end was started with `--config <file>`. It read the file when it was "
              "built and does not watch it: an edit reaches a runtime built after the file is read again (a new "
              "session, or a restart). Switching the model is `/model`, not an edit.");
    EXPECT_EQ(lines[1], "What this runtime takes from it:");
    EXPECT_TRUE(lines[2].starts_with("- Model: `default_model` names a `[models.<id>]` entry")) << lines[2];
    // Indices 2 to 19 are the bullets. A bullet wrapped onto a second line would fail here as well
    // as in the count above.
    for (std::size_t i = 2; i < 20; ++i) EXPECT_TRUE(lines[i].starts_with("- ")) << lines[i];
    // Braces in the text are its own, not placeholders.
    EXPECT_NE(text.find("`[lsp.servers.<extension>]` = `{ command, args, root_markers, disabled, init_options_file or "
                        "init_options, init_options_mode = on|auto|off, settings_file or settings }`"),
              std::string::npos);
    EXPECT_EQ(lines[20],
              "Sections not listed here are read by the front end, not by this runtime. `describe_self` with "
              "`aspect: settings` lists the settings that are safe to edit and when each takes effect.");
}

// Covers how each kind of setting prints the values it takes. auto_flag differs from flag by the
// extra "unset", and text has no bounds to print.
TEST(SettingsCatalogue, AcceptedValuesByKind) {
    using config::settings::SettingKind;
    constexpr std::string_view kChoices[] = {"auto", "dark", "light"};
    struct Case {
        config::settings::SettingSpec spec;
        std::string expected;
    };
    // The specs are filled by position, and trailing fields left out are value-initialised. The
    // two numbers after the sixth field are the inclusive bounds that the integer rows print, so
    // 0, 10000 becomes "0..=10000". The choice row has to write both as 0 to reach the list behind
    // them. 4294967295 is the largest unsigned 32-bit value, so a bound squeezed into a signed
    // 32-bit integer would not print like this.
    const Case cases[] = {
        {{SettingKind::flag, "a", "", "", {}, 0}, "true | false"},
        {{SettingKind::auto_flag, "a", "", "", {}, 0}, "true | false | unset"},
        {{SettingKind::integer, "a", "", "", {}, 0, 0, 10000}, "0..=10000"},
        {{SettingKind::integer, "a", "", "", {}, 0, 1, 4294967295}, "1..=4294967295"},
        {{SettingKind::choice, "a", "", "", {}, 0, 0, 0, kChoices}, "auto | dark | light"},
        {{SettingKind::text, "a", "", "", {}, 0}, "text"},
    };
    for (const Case& c : cases) EXPECT_EQ(accepted_values(c.spec), c.expected);
}

TEST(SettingsCatalogue, AnEntryWithoutAliasesHasNoParenthesis) {
    constexpr std::string_view kAliases[] = {"mode", "模式"};
    // The sixth field, 1 here, is what prints as NextTurn at the end of the line. With no keywords
    // the label runs straight into " : ", with no empty pair of parentheses.
    config::settings::SettingSpec bare{config::settings::SettingKind::flag, "ui.x", "Some label", "某标签", {}, 1};
    EXPECT_EQ(settings_entry_line(bare), "\n  ui.x — Some label / 某标签 : true | false → NextTurn");
    // Starts from a copy so that the keywords are the one difference between the two expected
    // lines.
    config::settings::SettingSpec aliased = bare;
    aliased.keywords = kAliases;
    EXPECT_EQ(settings_entry_line(aliased), "\n  ui.x — Some label / 某标签 (mode, 模式) : true | false → NextTurn");
}

// Pins the catalogue's size, its order and a sample of complete lines. Adding, removing or moving
// a setting means changing the key list here, and a change in their number also means changing the
// 45 in the header text.
TEST(SettingsCatalogue, FortyFiveEntriesInCatalogueOrder) {
    const std::string text = settings_catalog_text("/h/.quorvel/config.toml");
    const std::string header =
        "User settings live in `/h/.quorvel/config.toml`. 45 of them are safely editable; each line is `id — label "
        "(aliases) : accepted values → when it takes effect`.\n\nNote what is deliberately absent: model, provider, "
        "account, endpoint and credentials are NOT in this catalog — see the `operations` aspect for how the model is "
        "chosen.\n";
    // ASSERT rather than EXPECT: the next statement cuts the text at header.size(), and substr
    // throws when that position lies past the end.
    ASSERT_TRUE(text.starts_with(header)) << text;
    // What remains starts with the first entry's line break, so the first piece is empty. It is
    // checked and then erased so that entries[i] lines up with keys[i].
    std::vector<std::string> entries = split_lines(text.substr(header.size()));
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries.front(), "");  // each entry starts with its own line break
    entries.erase(entries.begin());
    const std::vector<std::string> keys{
        "permissions.default_mode", "permissions.automation_approval", "compaction.token_limit", "auto_update",
        "keep_interrupted_context", "tools.search.respect_gitignore", "tools.search.include_hidden",
        "tools.search.follow_symlinks", "tools.search.timeout_secs", "tools.search.max_entries",
        "tools.mcp.tool_search", "tools.todo.enabled", "tools.verrow.tool_search", "tools.verrow.enabled",
        "tools.todo.eager", "coding.max_rounds", "coding.shell_guard_policy", "subagent.codex", "subagent.claude",
        "loop_config.max_rounds", "network.upstream_retry_max_attempts", "subagent.max_concurrent",
        "subagent.max_rounds", "team.max_members", "ui.scrollbar", "ui.mouse", "ui.theme", "ui.keybindings.newline",
        "ui.keybindings.question_edit", "ui.mode_switch_key", "ui.auto_copy_code_blocks", "ui.ai_session_naming",
        "ui.terminal_status_glyph", "ui.recap", "ui.whats_new", "ui.truncate_resumed_history", "notifications.enabled",
        "notifications.bell", "datalog.enabled", "telemetry.enabled", "lsp.enabled", "lsp.auto_detect",
        "plugin.auto_update_marketplaces", "language", "init_prompt_file"};
    // Stops the test before the loop can index past the shorter list. A line break after the last
    // entry would also fail here, as it would add an empty 46th piece.
    ASSERT_EQ(entries.size(), keys.size()) << text;
    // The dash after the key makes this a match on the whole key: a longer key that merely begins
    // with the expected one does not pass.
    for (std::size_t i = 0; i < keys.size(); ++i)
        EXPECT_TRUE(entries[i].starts_with("  " + keys[i] + " — ")) << i << ": " << entries[i];

    // Full lines for a few entries, found by exact match wherever they stand. Between them they
    // cover a choice list, integer ranges, an unset-able flag, free text, and labels that contain
    // slashes of their own.
    for (const char* line : {
             "  permissions.default_mode — Default execution mode (new runtime) / 默认执行模式（下次启动生效） (mode, "
             "permissions, 模式, 权限) : build | plan | accept-edits | auto → NextStartup",
             "  compaction.token_limit — Automatic compaction token budget / 自动压缩 token 预算 (context, compact, "
             "上下文) : 1..=4294967295 → AgentReassemble",
             "  network.upstream_retry_max_attempts — Provider retry attempts / 上游重试次数 (retry, 重试, 断流, 503, "
             "gateway, 中转, backoff) : 0..=20 → AgentReassemble",
             "  telemetry.enabled — Telemetry / 遥测 (metrics) : true | false | unset → NextStartup",
             "  ui.keybindings.newline — Keyboard shortcuts / Newline / 快捷键 / 换行 (keybindings, newline, shortcut, "
             "换行, 快捷键) : text → ImmediateUi",
         })
        EXPECT_NE(std::find(entries.begin(), entries.end(), line), entries.end()) << line;
}

// Checks both what the row registers and what a reader gets back by kind, using the same functions
// the tests above pin down.
TEST(ConfigFileRow, DescribesTheFileAndTheSettingsAspect) {
    plexus::App app = plexus::context::new_root_context({}, {});
    plexus::Context root = app.root_context();
    auto operations = std::make_shared<plexus::OperationsRegistry>();
    // The registry goes into the root context before the mount, because the row registers into
    // whatever seam it finds while mounting. The next test shows that a mount without one
    // registers nothing.
    ASSERT_TRUE(plexus::service::fill<plexus::seams::Operations>(root, operations));
    const ConfigFileBinding binding{"/etc/q/config.toml", "Quorvel"};
    ASSERT_TRUE(run_async(config_file_row(binding)->mount(root, {})));
    std::vector<std::tuple<std::string, std::int32_t, harness::DescriptionKind>> entries;
    // Each description is reduced to name, order and kind, so registration can be compared apart
    // from the text, which is checked through collect below.
    for (const harness::Description& d : *operations->descriptions.read()) entries.emplace_back(d.name, d.order, d.kind);
    // Both entries share order 20 and differ in name and kind. The vector comparison also fixes
    // their sequence and rules out a third entry.
    EXPECT_EQ(entries, (std::vector<std::tuple<std::string, std::int32_t, harness::DescriptionKind>>{
                           {"config-file", 20, harness::DescriptionKind::Knob},
                           {"config-file/settings", 20, harness::DescriptionKind::Settings}}));
    // Collecting by kind gives exactly one text, so the settings catalogue does not leak into the
    // Knob texts, nor the file description into the Settings ones.
    EXPECT_EQ(harness::operations::collect(root, harness::DescriptionKind::Knob),
              std::vector<std::string>{config_file_description(binding)});
    EXPECT_EQ(harness::operations::collect(root, harness::DescriptionKind::Settings),
              std::vector<std::string>{settings_catalog_text("/etc/q/config.toml")});
}

// A missing Operations seam is not an error for this row: the mount succeeds, and collect yields
// an empty list.
TEST(ConfigFileRow, WithoutAnOperationsSeamItMountsAndRegistersNothing) {
    plexus::App app = plexus::context::new_root_context({}, {});
    auto mounted = run_async(config_file_row({"/etc/q/config.toml", "Quorvel"})->mount(app.root_context(), {}));
    // The streamed message is evaluated only when the check fails, so error() is not called on a
    // successful result.
    EXPECT_TRUE(mounted) << mounted.error().to_string();
    EXPECT_TRUE(harness::operations::collect(app.root_context(), harness::DescriptionKind::Settings).empty());
}

}  // namespace
}  // namespace quorvel::coding::host_rows::config_file_test
