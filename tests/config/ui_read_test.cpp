// Reading [ui] and [ui.keybindings]: defaults, accepted forms and refused values.
#include "config/ui.hpp"

#include "section_test_support.hpp"

namespace quorvel::config {
namespace {

// An empty array is read by position like any other, so with no items every field keeps its
// default. A date where the table belongs also ends in the defaults.
TEST(UiRead, AbsentEmptyAndDateTimeGiveDefaults) {
    for (std::string_view text : {"", "[ui]\n", "[ui.keybindings]\n", "ui = 1979-05-27\n", "ui = []\n"}) {
        const UiConfig ui = read_ok(text).ui;
        EXPECT_EQ(ui, UiConfig{}) << text;
        // The literal defaults are spelled out because the comparison above would follow any
        // change made to the struct itself.
        EXPECT_EQ(ui.theme, UiTheme::auto_);
        EXPECT_EQ(ui.screen, UiScreen::default_);
        EXPECT_TRUE(ui.mouse);
        EXPECT_EQ(ui.scrollbar, UiScrollbar::hidden);
        EXPECT_FALSE(ui.auto_copy_code_blocks);
        EXPECT_TRUE(ui.ai_session_naming && ui.terminal_status_glyph && ui.whats_new && ui.recap &&
                    ui.truncate_resumed_history);
        // No row limit is set by default. An explicit 0 is a different state and is kept, as
        // AcceptedValues checks.
        EXPECT_FALSE(ui.history_replay_max_rows);
        EXPECT_EQ(ui.brand_name, "Quorvel");
        EXPECT_EQ(ui.oauth_provider_name, "Verrow OAuth");
        EXPECT_EQ(ui.mode_switch_key, ModeSwitchKey::shift_tab);
        EXPECT_TRUE(ui.cd_bookmarks.empty());
        EXPECT_FALSE(ui.keybindings.newline || ui.keybindings.question_edit);
    }
}

TEST(UiRead, AcceptedValues) {
    EXPECT_EQ(read_ok("[ui]\ntheme = \"dark\"").ui.theme, UiTheme::dark);
    // The inline form names the choice as a key with an empty table as its value, and gives the
    // same result as the string "light".
    EXPECT_EQ(read_ok("ui = { theme = { light = {} } }").ui.theme, UiTheme::light);
    EXPECT_EQ(read_ok("[ui]\nscreen = \"classic\"").ui.screen, UiScreen::classic);
    EXPECT_EQ(read_ok("[ui]\nscrollbar = \"always\"").ui.scrollbar, UiScrollbar::always);
    EXPECT_EQ(read_ok("[ui]\nmode_switch_key = \"tab\"").ui.mode_switch_key, ModeSwitchKey::tab);
    EXPECT_FALSE(read_ok("[ui]\nmouse = false").ui.mouse);
    EXPECT_EQ(read_ok("[ui]\nhistory_replay_max_rows = 0").ui.history_replay_max_rows, 0u);
    // The largest unsigned 64-bit value must survive unchanged, although it does not fit a signed
    // integer.
    EXPECT_EQ(read_ok("[ui]\nhistory_replay_max_rows = 18446744073709551615").ui.history_replay_max_rows,
              18446744073709551615u);
    // An empty name that was written down is kept. Only an absent key falls back to "Quorvel".
    EXPECT_EQ(read_ok("[ui]\nbrand_name = \"\"").ui.brand_name, "");
}

// Bookmarks keep their order, their duplicates and even an empty entry, with no clean-up. The
// stray submit key sits in [ui], where unknown keys are ignored. The same key inside
// [ui.keybindings] is refused, as RefusedValues shows.
TEST(UiRead, ListsAndKeybindingsAreKeptAsWritten) {
    UiConfig ui = read_ok(R"(
[ui]
cd_bookmarks = ["~/a", "~/a", ""]
submit = [1, 2]
[ui.keybindings]
newline = []
question_edit = "ctrl+e"
)").ui;
    EXPECT_EQ(ui.cd_bookmarks, (std::vector<std::string>{"~/a", "~/a", ""}));
    // Stops the test if the list is absent, since the next line dereferences the optional. A list
    // written as [] must be present and empty, which is not the same as no binding given.
    ASSERT_TRUE(ui.keybindings.newline);
    EXPECT_TRUE(ui.keybindings.newline->empty());
    EXPECT_EQ(ui.keybindings.question_edit, "ctrl+e");

    // By position: keybindings first, then theme.
    EXPECT_EQ(read_ok("ui = [{}, \"dark\"]").ui.theme, UiTheme::dark);
    // The outer brackets are the keybindings struct given by position, and the inner ones are the
    // list for its first field, newline.
    EXPECT_EQ(read_ok("ui = { keybindings = [[\"alt+enter\"]] }").ui.keybindings.newline,
              std::vector<std::string>{"alt+enter"});
}

// The [ui] table tolerates unknown keys but [ui.keybindings] does not, and that decides how a date
// behaves. A date reaches the reader as a map with one private key: ui = date ignores that key and
// gives defaults, while keybindings = date reports it as an unknown field. The same map form
// explains why a date for brand_name is called a map. A list with one bad item is refused as a
// whole and blamed on the list's key, without an index.
TEST(UiRead, RefusedValues) {
    expect_refused({
        {"[ui]\nscrollbar = \"Always\"", "unknown variant `Always`, expected one of `auto`, `always`, `hidden`",
         {"ui", "scrollbar"}},
        {"[ui]\ntheme = \"Dark\"", "unknown variant `Dark`, expected one of `auto`, `dark`, `light`", {"ui", "theme"}},
        {"[ui]\nmode_switch_key = \"shift+tab\"", "unknown variant `shift+tab`, expected `shift_tab` or `tab`",
         {"ui", "mode_switch_key"}},
        {"[ui]\ntheme = true", "wanted string or table", {"ui", "theme"}},
        {"[ui]\ntheme = 1979-05-27", "wanted string or table", {"ui", "theme"}},
        // Two faults: the one under the key that sorts first is reported, whatever the file order.
        {"[ui]\ntheme = 1\nmouse = \"x\"", "invalid type: string \"x\", expected a boolean", {"ui", "mouse"}},
        {"[ui]\nmouse = \"false\"", "invalid type: string \"false\", expected a boolean", {"ui", "mouse"}},
        {"[ui]\nhistory_replay_max_rows = -1", "invalid value: integer `-1`, expected u64",
         {"ui", "history_replay_max_rows"}},
        {"[ui]\nhistory_replay_max_rows = 2.0", "invalid type: floating point `2.0`, expected u64",
         {"ui", "history_replay_max_rows"}},
        {"[ui]\ncd_bookmarks = [\"a\", 1]", "invalid type: integer `1`, expected a string", {"ui", "cd_bookmarks"}},
        {"[ui]\nbrand_name = 2024-01-02", "invalid type: map, expected a string", {"ui", "brand_name"}},
        {"ui = \"dark\"", "invalid type: string \"dark\", expected struct UiConfig", {"ui"}},
        {"[ui.keybindings]\nnewline = []\nsubmit = true",
         "unknown field `submit`, expected `newline` or `question_edit`", {"ui", "keybindings"}},
        {"[ui.keybindings]\nnewline = \"ctrl+j\"", "invalid type: string \"ctrl+j\", expected a sequence",
         {"ui", "keybindings", "newline"}},
        {"[ui]\nkeybindings = 1979-05-27",
         "unknown field `$__toml_private_datetime`, expected `newline` or `question_edit`", {"ui", "keybindings"}},
    });
}

}  // namespace
}  // namespace quorvel::config
