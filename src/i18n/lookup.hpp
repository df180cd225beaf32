// Message lookup in the current interface language, and the four lookup placeholders.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "i18n/language.hpp"
#include "i18n/msg.hpp"
#include "i18n/ui_text.hpp"

namespace quorvel::i18n {

// The message in the current language, placeholders expanded.
UiText tr(const Msg& msg);
UiText tr_text(const TextMsg& msg);
// In `language` regardless of the setting.
UiText tr_text_in(UiLanguage language, const TextMsg& msg);

// The catalogue texts themselves, values formatted in, placeholders left as they are.
UiText msg_catalog(UiLanguage language, const Msg& msg);
UiText text_catalog_en(const TextMsg& msg);
UiText text_catalog_zh(const TextMsg& msg);

// Replaces "{brand}", "{oauth}", "{user_dir}" and "{project_dir}", in that order. A text
// without "{" comes back as it was (a borrowed text stays borrowed); any other text comes back owned.
UiText expand_ui_placeholders(UiText text);

void set_brand_names(std::string_view brand, std::string_view oauth_provider);
void set_placeholder_dirs(std::string_view user_dir, std::string_view project_dir);

// A user data directory as shown: "~/" and the rest when it lies under `home`, else the full path.
std::string display_user_dir(const std::filesystem::path& dir, const std::optional<std::filesystem::path>& home);

}  // namespace quorvel::i18n
