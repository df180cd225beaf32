// Readers of [ui] and [ui.keybindings].
#include "config/detail/fields.hpp"
#include "config/detail/sections.hpp"

namespace quorvel::config::detail {
namespace {

// Reads the UI section and its nested key bindings into UiConfig and UiKeybindings. read_ui works
// through kUiFields, whose "keybindings" entry calls read_ui_keybindings, so the nested table
// obeys the same rules whether it is read from there or by a direct call. Settings with a fixed
// choice go through word, which gets its word list as a template argument.
const Field<UiKeybindings> kKeybindingFields[] = {
    {"newline", text_list<&UiKeybindings::newline>},
    {"question_edit", text<&UiKeybindings::question_edit>},
};

const Field<UiConfig> kUiFields[] = {
    {"keybindings", [](const Value& v, UiConfig& r, const Ctx& c) { r.keybindings = read_ui_keybindings(v, c); }},
    {"theme", word<&UiConfig::theme, &kUiThemeWords>},
    {"screen", word<&UiConfig::screen, &kUiScreenWords>},
    {"mouse", boolean<&UiConfig::mouse>},
    {"scrollbar", word<&UiConfig::scrollbar, &kUiScrollbarWords>},
    {"auto_copy_code_blocks", boolean<&UiConfig::auto_copy_code_blocks>},
    {"ai_session_naming", boolean<&UiConfig::ai_session_naming>},
    {"terminal_status_glyph", boolean<&UiConfig::terminal_status_glyph>},
    {"whats_new", boolean<&UiConfig::whats_new>},
    {"recap", boolean<&UiConfig::recap>},
    {"history_replay_max_rows", u64<&UiConfig::history_replay_max_rows>},
    {"truncate_resumed_history", boolean<&UiConfig::truncate_resumed_history>},
    {"brand_name", text<&UiConfig::brand_name>},
    {"oauth_provider_name", text<&UiConfig::oauth_provider_name>},
    {"mode_switch_key", word<&UiConfig::mode_switch_key, &kModeSwitchKeyWords>},
    {"cd_bookmarks", text_list<&UiConfig::cd_bookmarks>},
};

}  // namespace

// The refuse_unknown flag is passed for this record and not for UiConfig, so the two tables differ
// in strictness. A key added to UiKeybindings therefore needs an entry in kKeybindingFields as
// well, or configurations that use it would be refused.
UiKeybindings read_ui_keybindings(const Value& value, const Ctx& ctx) {
    return read_record<UiKeybindings>(value, {"UiKeybindings", kKeybindingFields, /*refuse_unknown=*/true}, ctx);
}

UiConfig read_ui(const Value& value, const Ctx& ctx) {
    return read_record<UiConfig>(value, {"UiConfig", kUiFields}, ctx);
}

}  // namespace quorvel::config::detail
