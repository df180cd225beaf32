// Words of the root enumerations.
#include "config/config.hpp"

namespace quorvel::config {

std::string_view ui_language_word(UiLanguage language) {
    return kUiLanguageWords[static_cast<std::size_t>(language)];
}

std::string_view offline_mode_word(OfflineMode mode) {
    return kOfflineModeWords[static_cast<std::size_t>(mode)];
}

}  // namespace quorvel::config
