// The [ui] section: terminal interface settings and the [ui.keybindings] chords.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::config {

// Plain value types for the terminal interface settings, with the defaults built into the member
// initialisers. Each enum has a word array in the same order as its enumerators, so an
// enumerator's value doubles as the index of its word. UiConfig gathers the choices, switches and
// names and holds the chords as a nested UiKeybindings.
enum class UiTheme : std::uint8_t { auto_, dark, light };
inline constexpr std::array<std::string_view, 3> kUiThemeWords{"auto", "dark", "light"};

// The trailing underscore is needed because `default` is a C++ keyword. The word the array holds
// for it has none.
enum class UiScreen : std::uint8_t { default_, rows, classic };
inline constexpr std::array<std::string_view, 3> kUiScreenWords{"default", "rows", "classic"};

enum class UiScrollbar : std::uint8_t { auto_, always, hidden };
inline constexpr std::array<std::string_view, 3> kUiScrollbarWords{"auto", "always", "hidden"};

enum class ModeSwitchKey : std::uint8_t { shift_tab, tab };
// New words go at the enumerator's position: tab has value 1 and so picks "tab".
inline constexpr std::array<std::string_view, 2> kModeSwitchKeyWords{"shift_tab", "tab"};

inline constexpr std::string_view kDefaultBrandName = "Quorvel";
inline constexpr std::string_view kDefaultOauthProviderName = "Verrow OAuth";
inline std::string default_brand_name() { return std::string(kDefaultBrandName); }
inline std::string default_oauth_provider_name() { return std::string(kDefaultOauthProviderName); }

// Chord names are kept as written; unset is distinct from an empty list or text.
struct UiKeybindings {
    std::optional<std::vector<std::string>> newline;
    std::optional<std::string> question_edit;

    bool operator==(const UiKeybindings&) const = default;
};

struct UiConfig {
    UiKeybindings keybindings;
    UiTheme theme = UiTheme::auto_;
    UiScreen screen = UiScreen::default_;
    bool mouse = true;
    UiScrollbar scrollbar = UiScrollbar::hidden;
    bool auto_copy_code_blocks = false;
    bool ai_session_naming = true;
    bool terminal_status_glyph = true;
    bool whats_new = true;
    bool recap = true;
    // Unset is a state of its own and differs from a limit of 0.
    std::optional<std::uint64_t> history_replay_max_rows;
    bool truncate_resumed_history = true;
    std::string brand_name{kDefaultBrandName};
    std::string oauth_provider_name{kDefaultOauthProviderName};
    ModeSwitchKey mode_switch_key = ModeSwitchKey::shift_tab;
    std::vector<std::string> cd_bookmarks;

    // Compares member by member, so a config equal to UiConfig{} has every setting at its default.
    bool operator==(const UiConfig&) const = default;
};

}  // namespace quorvel::config
