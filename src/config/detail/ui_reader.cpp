// Readers of [ui] and [ui.keybindings].
#include "config/detail/fields.hpp"
#include "config/detail/sections.hpp"

namespace quorvel::config::detail {
namespace {

using K = UiKeybindings;
const Field<K> kKeybindingFields[] = {
    {"newline", text_list<&K::newline>},
    {"question_edit", text<&K::question_edit>},
};

using U = UiConfig;
const Field<U> kUiFields[] = {
    {"keybindings", [](const Value& v, U& r, const Ctx& c) { r.keybindings = read_ui_keybindings(v, c); }},
    {"theme", word<&U::theme, &kUiThemeWords>},
    {"screen", word<&U::screen, &kUiScreenWords>},
    {"mouse", boolean<&U::mouse>},
    {"scrollbar", word<&U::scrollbar, &kUiScrollbarWords>},
    {"auto_copy_code_blocks", boolean<&U::auto_copy_code_blocks>},
    {"ai_session_naming", boolean<&U::ai_session_naming>},
    {"terminal_status_glyph", boolean<&U::terminal_status_glyph>},
    {"whats_new", boolean<&U::whats_new>},
    {"recap", boolean<&U::recap>},
    {"history_replay_max_rows", u64<&U::history_replay_max_rows>},
    {"truncate_resumed_history", boolean<&U::truncate_resumed_history>},
    {"brand_name", text<&U::brand_name>},
    {"oauth_provider_name", text<&U::oauth_provider_name>},
    {"mode_switch_key", word<&U::mode_switch_key, &kModeSwitchKeyWords>},
    {"cd_bookmarks", text_list<&U::cd_bookmarks>},
};

}  // namespace

UiKeybindings read_ui_keybindings(const Value& value, const Ctx& ctx) {
    return read_record<K>(value, {"UiKeybindings", kKeybindingFields, /*refuse_unknown=*/true}, ctx);
}

UiConfig read_ui(const Value& value, const Ctx& ctx) {
    return read_record<U>(value, {"UiConfig", kUiFields}, ctx);
}

}  // namespace quorvel::config::detail
