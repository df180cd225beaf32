// The interface language: its type, the process-wide setting and how it is decided.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/env.hpp"

namespace quorvel::i18n {

enum class UiLanguage : std::uint8_t { English = 0, Chinese = 1 };

// "en" or "zh_CN", the names written in config.toml.
std::string_view ui_language_name(UiLanguage language);

// English before any store; English while the setting's lock is poisoned.
UiLanguage current_ui_language();
// Does nothing while the lock is poisoned.
void set_ui_language(UiLanguage language);

// The language a person named, or the text "unsupported locale: <name lower-cased>".
std::variant<UiLanguage, std::string> parse_ui_language(std::string_view name);

// "zh", or anything starting "zh_", "zh-" or "zh.", ASCII case ignored.
bool locale_is_chinese(std::string_view locale);

// The user's preferred display languages, most preferred first (empty when unknown).
using PreferredLanguages = std::function<std::vector<std::string>()>;
// On this system no preferred-language list exists beyond the locale variables.
std::vector<std::string> system_preferred_languages();

// A parsable name, else the choice, else LC_ALL / LC_MESSAGES / LANG, else the first preferred
// language, else English. Stores nothing.
UiLanguage detect_ui_language(std::optional<std::string_view> name, std::optional<UiLanguage> choice,
                              const EnvSnapshot& env, const PreferredLanguages& preferred);
UiLanguage detect_ui_language(std::optional<std::string_view> name, std::optional<UiLanguage> choice);

}  // namespace quorvel::i18n
