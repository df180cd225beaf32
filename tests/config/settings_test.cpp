// Dotted settings: the catalogue, edits of a commented document, resets and the shown values.
#include "config/settings.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <set>

#include "base/toml/document.hpp"
#include "../base/temp_dir.hpp"
#include "config_test_support.hpp"

namespace quorvel::config::settings {
namespace {

// Edits TOML text through catalogue entries and compares the whole result byte for byte, so a lost
// comment, a moved key or a stray blank line shows up as a failure. Other tests load the edited
// text with the config reader and ask current_value for the shown form, closing the path from
// typed value to stored TOML to displayed value. SETTINGS drives the sweeps over the catalogue,
// and its order and size are tied to the table of defaults. The tests share this constant text but
// no document: each parses its own, and two of them apply the entire catalogue to a single one.
constexpr std::string_view kCommented = R"toml(# my settings
auto_update = false  # keep it

[ui]
# how it looks
theme = "dark"
history_replay_max_rows = 0

[tools.search]
timeout_secs = 12 # slow disk
)toml";

// EXPECT rather than ASSERT, because gtest's ASSERT macros need a function that returns void. Text
// that does not parse therefore marks the test failed and carries on with an empty document
// instead of moving out of an empty result.
toml::Document doc_of(std::string_view text) {
    auto d = toml::Document::parse(std::string(text));
    EXPECT_TRUE(d) << text;
    return d ? std::move(d).value() : toml::Document();
}

// The reference needs something to bind to when the key is unknown, hence the fallback to the
// first entry. After such a failure the rest of the test works on permissions.default_mode, so
// read the first message and distrust the later ones.
const SettingSpec& spec(std::string_view key) {
    const SettingSpec* s = find_setting(key);
    EXPECT_NE(s, nullptr) << key;
    return s ? *s : SETTINGS[0];
}

// One row per edit. When error is set, expected_text stays empty and is not looked at, since a
// refusal is checked against the original document instead.
struct Case {
    std::string_view key;
    std::string_view value;
    std::optional<std::string_view> error;  // the refusal, or nothing when it applies
    std::string_view expected_text;          // the whole document after a successful edit
};

TEST(SettingsCatalog, FortyFiveDistinctKeysWhosePathsAreTheKey) {
    EXPECT_EQ(SETTINGS.size(), 45u);
    std::set<std::string_view> keys;
    for (const SettingSpec& s : SETTINGS) {
        // insert returns false in second when the key is already in the set, which is how a
        // duplicate is caught and named.
        EXPECT_TRUE(keys.insert(s.key).second) << s.key;
        std::string joined;
        // The dot is added only once something has been joined, so the parts "ui" and "theme" give
        // "ui.theme" with no leading dot. This ties path(), which edits depend on, to the key
        // people type.
        for (const std::string& part : s.path()) joined += (joined.empty() ? "" : ".") + part;
        EXPECT_EQ(joined, s.key);
        EXPECT_FALSE(s.label_en.empty());
        EXPECT_FALSE(s.label_zh.empty());
        EXPECT_LE(s.group, 4);
        if (s.kind == SettingKind::choice) {
            EXPECT_FALSE(s.choices.empty()) << s.key;
        }
        if (s.kind == SettingKind::integer) {
            // Strictly less: a range that allows a single number fails as well as a reversed one.
            EXPECT_LT(s.min, s.max) << s.key;
        }
    }
    // The positions are part of the check. With 45 entries the last index is 44, so inserting or
    // moving a setting shifts these and means updating them together with the count above.
    EXPECT_EQ(SETTINGS[0].key, "permissions.default_mode");
    EXPECT_EQ(SETTINGS[44].key, "init_prompt_file");
    EXPECT_EQ(SETTINGS[39].kind, SettingKind::auto_flag);
    // Lookup is case-sensitive: ui.theme exists, and a capital T is enough to miss it.
    EXPECT_EQ(find_setting("ui.Theme"), nullptr);
}

// A replaced value loses the comment behind it, as "# keep it" does, while comments on lines of
// their own stay. The new top-level key language goes before [ui], because after a header it would
// belong to that table. Turning truncation on also drops the zero history_replay_max_rows, since a
// zero would keep truncation off whatever the flag says.
TEST(SettingsSetValue, EdgeCasesOnACommentedDocument) {
    // Timeouts 0 and 301 sit just outside the range of 1 to 300. The twenty-digit number does not
    // fit 64 bits and is refused as no integer at all, not as out of range. A flag does not trim
    // ("true " fails), while a shortcut does. A blank integer removes its key and leaves the
    // [tools.search] header behind, and "+42" is stored as plain 42.
    const Case cases[] = {
        {"ui.theme", "Dark", "expected one of: auto, dark, light", {}},
        {"ui.mouse", "true ", "expected true or false", {}},
        {"tools.search.timeout_secs", "0", "value must be between 1 and 300", {}},
        {"tools.search.timeout_secs", "301", "value must be between 1 and 300", {}},
        {"compaction.token_limit", "-", "expected an integer", {}},
        {"compaction.token_limit", "99999999999999999999", "expected an integer", {}},
        {"compaction.token_limit", "0x10", "expected an integer", {}},
        {"telemetry.enabled", "Enabled", "expected one of: auto, enabled, disabled", {}},
        {"ui.keybindings.newline", "ctrl+j,", "empty shortcut name", {}},
        {"ui.keybindings.newline", "ctrl+j,,alt+enter", "empty shortcut name", {}},
        {"ui.truncate_resumed_history", "yes", "expected true or false", {}},
        {"language", "zh_cn", "expected one of: auto, en, zh_CN", {}},
        {"tools.search.timeout_secs", "  ", std::nullopt,
         "# my settings\nauto_update = false  # keep it\n\n[ui]\n# how it looks\ntheme = \"dark\"\n"
         "history_replay_max_rows = 0\n\n[tools.search]\n"},
        {"ui.theme", "light", std::nullopt,
         "# my settings\nauto_update = false  # keep it\n\n[ui]\n# how it looks\ntheme = \"light\"\n"
         "history_replay_max_rows = 0\n\n[tools.search]\ntimeout_secs = 12 # slow disk\n"},
        {"compaction.token_limit", "+42", std::nullopt,
         "# my settings\nauto_update = false  # keep it\n\n[ui]\n# how it looks\ntheme = \"dark\"\n"
         "history_replay_max_rows = 0\n\n[tools.search]\ntimeout_secs = 12 # slow disk\n\n[compaction]\ntoken_limit = 42\n"},
        {"language", "zh_CN", std::nullopt,
         "# my settings\nauto_update = false  # keep it\nlanguage = \"zh_CN\"\n\n[ui]\n# how it looks\ntheme = \"dark\"\n"
         "history_replay_max_rows = 0\n\n[tools.search]\ntimeout_secs = 12 # slow disk\n"},
        {"telemetry.enabled", "enabled", std::nullopt,
         "# my settings\nauto_update = false  # keep it\n\n[ui]\n# how it looks\ntheme = \"dark\"\n"
         "history_replay_max_rows = 0\n\n[tools.search]\ntimeout_secs = 12 # slow disk\n\n[telemetry]\nenabled = true\n"},
        {"ui.keybindings.newline", "ctrl+j, alt+enter", std::nullopt,
         "# my settings\nauto_update = false  # keep it\n\n[ui]\n# how it looks\ntheme = \"dark\"\n"
         "history_replay_max_rows = 0\n\n[ui.keybindings]\nnewline = [\"ctrl+j\", \"alt+enter\"]\n\n"
         "[tools.search]\ntimeout_secs = 12 # slow disk\n"},
        {"ui.truncate_resumed_history", "true", std::nullopt,
         "# my settings\nauto_update = false  # keep it\n\n[ui]\n# how it looks\ntheme = \"dark\"\n"
         "truncate_resumed_history = true\n\n[tools.search]\ntimeout_secs = 12 # slow disk\n"},
        {"ui.keybindings.question_edit", "  ctrl+q  ", std::nullopt,
         "# my settings\nauto_update = false  # keep it\n\n[ui]\n# how it looks\ntheme = \"dark\"\n"
         "history_replay_max_rows = 0\n\n[ui.keybindings]\nquestion_edit = \"ctrl+q\"\n\n"
         "[tools.search]\ntimeout_secs = 12 # slow disk\n"},
        {"auto_update", "true", std::nullopt,
         "# my settings\nauto_update = true\n\n[ui]\n# how it looks\ntheme = \"dark\"\n"
         "history_replay_max_rows = 0\n\n[tools.search]\ntimeout_secs = 12 # slow disk\n"},
    };
    for (const Case& c : cases) {
        // A fresh document for each row, so rows do not build on each other and can be reordered
        // or removed freely.
        toml::Document doc = doc_of(kCommented);
        auto fault = set_value(spec(c.key), doc, c.value);
        if (c.error) {
            EXPECT_EQ(fault, std::optional<std::string>(*c.error)) << c.key << " = '" << c.value << "'";
            // A refused value must leave the text untouched, so a setting has to be validated
            // before the first change to the document.
            EXPECT_EQ(doc.text(), kCommented) << c.key;
        } else {
            EXPECT_EQ(fault, std::nullopt) << c.key << " = '" << c.value << "'";
            EXPECT_EQ(doc.text(), c.expected_text) << c.key << " = '" << c.value << "'";
        }
    }
}

TEST(SettingsSetValue, ResetsAndSideEffectsOnUiRows) {
    struct Reset {
        std::string_view key, value, before, after;
    };
    // Some words delete the key instead of storing it: "auto" for telemetry.enabled and language,
    // "default" for the shortcut list, blanks around it allowed. The neighbours survive, and so
    // does a table header whose last key is gone.
    const Reset cases[] = {
        {"telemetry.enabled", "auto", "[telemetry]\nenabled = false\nendpoint = \"x\"\n", "[telemetry]\nendpoint = \"x\"\n"},
        {"language", "auto", "language = \"en\"\nauto_update = true\n", "auto_update = true\n"},
        {"ui.keybindings.newline", " default ", "[ui.keybindings]\nnewline = [\"a\"]\n", "[ui.keybindings]\n"},
        {"init_prompt_file", "", "init_prompt_file = \"p.md\"\n", ""},
        // Rows of 5 stay when truncation is turned on.
        {"ui.truncate_resumed_history", "true", "[ui]\nhistory_replay_max_rows = 5\n",
         "[ui]\nhistory_replay_max_rows = 5\ntruncate_resumed_history = true\n"},
        // Turning it off keeps a zero row count.
        {"ui.truncate_resumed_history", "false", "[ui]\nhistory_replay_max_rows = 0\n",
         "[ui]\nhistory_replay_max_rows = 0\ntruncate_resumed_history = false\n"},
        // A blank list is an empty list, not a reset.
        {"ui.keybindings.newline", "   ", "", "[ui.keybindings]\nnewline = []\n"},
    };
    for (const Reset& c : cases) {
        toml::Document doc = doc_of(c.before);
        EXPECT_EQ(set_value(spec(c.key), doc, c.value), std::nullopt) << c.key;
        EXPECT_EQ(doc.text(), c.after) << c.key << " = '" << c.value << "'";
    }
    // Resetting truncation removes both keys. If the zero row count stayed behind, the setting
    // would still show "false" although its default is "true".
    toml::Document doc = doc_of("[ui]\ntruncate_resumed_history = false\nhistory_replay_max_rows = 0\n");
    EXPECT_EQ(reset(spec("ui.truncate_resumed_history"), doc), std::nullopt);
    EXPECT_EQ(doc.text(), "[ui]\n");
}

TEST(SettingsSetValue, TablesAreMadeOrReplacedAndInlineTablesKeepTheirKeys) {
    struct Path {
        std::string_view key, value, before, after;
    };
    // A missing table is appended after a blank line. Inside an inline table a new key or subtable
    // goes at the end, and an existing one is changed in place, so timeout_secs goes from 9 to 5
    // while include_hidden keeps its value.
    const Path cases[] = {
        {"tools.todo.enabled", "false", "auto_update = true\n", "auto_update = true\n\n[tools.todo]\nenabled = false\n"},
        // A value in the way of a table is replaced by one.
        {"tools.todo.enabled", "false", "tools = 3\n", "[tools.todo]\nenabled = false\n"},
        // Inline tables: the edit happens inside, the other settings survive.
        {"tools.search.timeout_secs", "5", "tools = { search = { include_hidden = true, timeout_secs = 9 } }\n",
         "tools = { search = { include_hidden = true, timeout_secs = 5 } }\n"},
        {"tools.search.timeout_secs", "5", "tools = { todo = { enabled = false } }\n",
         "tools = { todo = { enabled = false }, search = { timeout_secs = 5 } }\n"},
        {"ui.theme", "light", "ui = { mouse = false }\n", "ui = { mouse = false, theme = \"light\" }\n"},
        // Dotted keys stay dotted.
        {"tools.todo.enabled", "true", "tools.todo.enabled = false\ntools.todo.eager = \"always\"\n",
         "tools.todo.enabled = true\ntools.todo.eager = \"always\"\n"},
    };
    for (const Path& c : cases) {
        toml::Document doc = doc_of(c.before);
        EXPECT_EQ(set_value(spec(c.key), doc, c.value), std::nullopt) << c.key << " in " << c.before;
        EXPECT_EQ(doc.text(), c.after) << c.key << " in " << c.before;
        // Matching the expected text does not prove that it is a usable file, so the strict load
        // has to accept each result too.
        auto config = parse_config_strict(doc.text());
        EXPECT_TRUE(config) << doc.text();
    }
    // A reset inside an inline table removes just that key.
    toml::Document doc = doc_of("ui = { mouse = false, theme = \"dark\" }\n");
    // The comma before the removed key has to go with it, because TOML 1.0 allows no trailing
    // comma in an inline table.
    EXPECT_EQ(reset(spec("ui.theme"), doc), std::nullopt);
    EXPECT_EQ(doc.text(), "ui = { mouse = false }\n");
}

TEST(SettingsSetValue, EverySettingWritesAValueThatLoadsBackAsShown) {
    // A value each setting accepts, and what current_value must then show.
    auto sample = [](const SettingSpec& s) -> std::pair<std::string, std::string> {
        switch (s.kind) {
        case SettingKind::flag: return {"false", "false"};
        case SettingKind::auto_flag: return {"disabled", "disabled"};
        // The maximum must itself be accepted. Together with the last choice below it complements
        // the Python test, which writes the minimum and the first choice.
        case SettingKind::integer: return {std::to_string(s.max), std::to_string(s.max)};
        case SettingKind::choice: return {std::string(s.choices.back()), std::string(s.choices.back())};
        case SettingKind::text:
            // This setting is a list: the text is split at commas, each part is trimmed, and the
            // shown form joins them with a comma and one space. The other text settings hold one
            // trimmed string.
            if (s.key == "ui.keybindings.newline") return {"ctrl+j ,alt+enter", "ctrl+j, alt+enter"};
            return {" x.md ", "x.md"};
        }
        // Reached only if a kind without a case above is added; the empty pair then goes to
        // set_value as a blank value.
        return {};
    };
    toml::Document doc = doc_of(kCommented);
    for (const SettingSpec& s : SETTINGS) {
        auto [value, shown] = sample(s);
        // Stops at the first refusal, because the checks below load the document as a whole and
        // would fail for settings that were never written.
        ASSERT_EQ(set_value(s, doc, value), std::nullopt) << s.key;
    }
    // The load comes after all the writes, so an edit that damages one made earlier is caught as
    // well.
    Config config = read_ok(doc.text());
    for (const SettingSpec& s : SETTINGS) {
        auto [value, shown] = sample(s);
        EXPECT_EQ(current_value(s.key, config), std::optional<std::string>(shown)) << s.key;
    }
    // The comments of the original are still there, except those behind a replaced value.
    for (std::string_view comment : {"# my settings", "# how it looks"}) {
        EXPECT_NE(doc.text().find(comment), std::string::npos) << comment;
    }
}

TEST(SettingsCurrentValue, DefaultsOfAnEmptyFile) {
    Config config = read_ok("");
    // The rows follow the order of SETTINGS and are matched by index, so a new setting needs its
    // row at the same position. nullopt means the setting has no value to show.
    const std::pair<std::string_view, std::optional<std::string_view>> expected[] = {
        {"permissions.default_mode", "build"},      {"permissions.automation_approval", "always"},
        {"compaction.token_limit", std::nullopt},   {"auto_update", "true"},
        {"keep_interrupted_context", "true"},       {"tools.search.respect_gitignore", "true"},
        {"tools.search.include_hidden", "false"},   {"tools.search.follow_symlinks", "false"},
        {"tools.search.timeout_secs", "30"},        {"tools.search.max_entries", "100000"},
        {"tools.mcp.tool_search", "on"},            {"tools.todo.enabled", "true"},
        {"tools.verrow.tool_search", "true"},       {"tools.verrow.enabled", "true"},
        {"tools.todo.eager", "auto"},               {"coding.max_rounds", "0"},
        {"coding.shell_guard_policy", "prompt"},    {"subagent.codex", "off"},
        {"subagent.claude", "off"},                 {"loop_config.max_rounds", "100"},
        {"network.upstream_retry_max_attempts", std::nullopt},
        {"subagent.max_concurrent", "3"},           {"subagent.max_rounds", "0"},
        {"team.max_members", "6"},                  {"ui.scrollbar", "hidden"},
        {"ui.mouse", "true"},                       {"ui.theme", "auto"},
        {"ui.keybindings.newline", "default"},      {"ui.keybindings.question_edit", "ctrl+e"},
        {"ui.mode_switch_key", "shift_tab"},        {"ui.auto_copy_code_blocks", "false"},
        {"ui.ai_session_naming", "true"},           {"ui.terminal_status_glyph", "true"},
        {"ui.recap", "true"},                       {"ui.whats_new", "true"},
        {"ui.truncate_resumed_history", "true"},    {"notifications.enabled", "true"},
        {"notifications.bell", "true"},             {"datalog.enabled", "false"},
        {"telemetry.enabled", "auto"},              {"lsp.enabled", "false"},
        {"lsp.auto_detect", "false"},               {"plugin.auto_update_marketplaces", "true"},
        {"language", "auto"},                       {"init_prompt_file", std::nullopt},
    };
    // ASSERT, since the loop indexes expected by the size of SETTINGS and would run past its end
    // if the catalogue were longer.
    ASSERT_EQ(std::size(expected), SETTINGS.size());
    for (std::size_t i = 0; i < SETTINGS.size(); ++i) {
        EXPECT_EQ(expected[i].first, SETTINGS[i].key);
        auto want = expected[i].second ? std::optional<std::string>(*expected[i].second) : std::nullopt;
        EXPECT_EQ(current_value(SETTINGS[i].key, config), want) << SETTINGS[i].key;
    }
    // A key outside the catalogue also gives nullopt, so callers cannot tell it from a known
    // setting that is unset.
    EXPECT_EQ(current_value("ui.brand_name", config), std::nullopt);
    // Zero replay rows turn truncation off even while the flag is on.
    EXPECT_EQ(current_value("ui.truncate_resumed_history", read_ok("[ui]\nhistory_replay_max_rows = 0\n")), "false");
}

TEST(SettingsSetValue, RoundCapOf200IsKeptByTheLoad) {
    // 200 was a former default; the loads keep it, so a person who sets it gets it.
    toml::Document doc = doc_of("");
    ASSERT_EQ(set_value(spec("coding.max_rounds"), doc, "200"), std::nullopt);
    // An empty file shows "0" here, so "200" can only come from the value just written.
    EXPECT_EQ(current_value("coding.max_rounds", read_ok(doc.text())), "200");
}

TEST(SettingsSetValue, ResultReadsWithPythonTomllib) {
    // A non-zero status covers both a missing python3 and one without tomllib; either skips the
    // test instead of failing it.
    if (std::system("python3 -c 'import tomllib' >/dev/null 2>&1") != 0) GTEST_SKIP() << "python3 tomllib missing";
    toml::Document doc = doc_of(kCommented);
    for (const SettingSpec& s : SETTINGS) {
        // The text sample holds quotes, a backslash and a comma, so the writer has to escape the
        // first two, and the shortcut list has to split at the third.
        std::string v = s.kind == SettingKind::flag ? "true"
                        : s.kind == SettingKind::auto_flag ? "enabled"
                        : s.kind == SettingKind::integer ? std::to_string(s.min)
                        : s.kind == SettingKind::choice ? std::string(s.choices.front())
                                                        : "a \"quoted\" \\ value, b";
        ASSERT_EQ(set_value(s, doc, v), std::nullopt) << s.key;
    }
    // A folder of this test's own: checkouts running their tests at once must not share a file.
    testing_support::TempDir dir;
    std::string path = (dir / "settings.toml").string();
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before Python opens it. Binary mode keeps the line endings as written.
    std::ofstream(path, std::ios::binary) << doc.text();
    // The script sits in single quotes for the shell and therefore uses only double quotes itself.
    // It expects the shortcut text as two items with quotes and backslash intact, and timeout_secs
    // as 1, the minimum written above.
    std::string cmd = "python3 -c 'import sys,tomllib; d=tomllib.load(open(sys.argv[1],\"rb\")); "
                      "assert d[\"ui\"][\"keybindings\"][\"newline\"]==[\"a \\\"quoted\\\" \\\\ value\",\"b\"], d; "
                      "assert d[\"tools\"][\"search\"][\"timeout_secs\"]==1' '" +
                      path + "'";
    // A parse error or a failed assert makes Python exit with a non-zero status.
    EXPECT_EQ(std::system(cmd.c_str()), 0) << doc.text();
}

}  // namespace
}  // namespace quorvel::config::settings
