// The interface language: the process-wide setting and how it is decided.
#include "i18n/language.hpp"

#include <mutex>
#include <shared_mutex>

#include "base/text.hpp"
#include "base/utf8.hpp"

namespace quorvel::i18n {
namespace {

// Keeps one interface language for the process behind a reader/writer lock, and works out which
// language to use from a name, a choice, the locale variables and a preferred list. Detection only
// returns its answer; it takes effect when passed to set_ui_language. Until then lookups see
// English. The first source that gives an answer wins, and English is the last resort.
std::shared_mutex g_language_mutex;
UiLanguage g_language = UiLanguage::English;

using text::ascii_lower;
using text::trim;

// The locale variables' answer: nullopt when none has a value or the first one names C/POSIX.
std::optional<UiLanguage> language_from_locale(const EnvSnapshot& env) {
    for (std::string_view name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        auto raw = env.get(name);
        // A value that is not valid UTF-8 is treated like an unset variable, and the next one is
        // tried.
        if (!raw || !utf8::is_valid(*raw)) continue;
        std::string_view value = trim(*raw);
        if (value.empty()) continue;
        // Drops the encoding and modifier, so "C.UTF-8" is compared as "c".
        std::string base = ascii_lower(value.substr(0, value.find_first_of(".@")));
        // Ends the search instead of trying the next variable: LC_ALL=C hides LANG=zh_CN, and the
        // decision passes to the preferred languages.
        if (base == "c" || base == "posix") return std::nullopt;
        // Any other locale, such as "fr_FR", counts as English and also stops the search.
        return locale_is_chinese(value) ? UiLanguage::Chinese : UiLanguage::English;
    }
    return std::nullopt;
}

}  // namespace

std::string_view ui_language_name(UiLanguage language) {
    return language == UiLanguage::Chinese ? "zh_CN" : "en";
}

// std::shared_mutex cannot be poisoned: a holder never runs code that can throw.
UiLanguage current_ui_language() {
    std::shared_lock lock(g_language_mutex);
    return g_language;
}

void set_ui_language(UiLanguage language) {
    std::unique_lock lock(g_language_mutex);
    g_language = language;
}

// Matches whole names only: "zh_CN.UTF-8" is an error here, although locale_is_chinese accepts it.
// Simplified and traditional names give the same Chinese value.
std::variant<UiLanguage, std::string> parse_ui_language(std::string_view name) {
    std::string lower = ascii_lower(name);
    for (std::string_view en : {"en", "english"}) {
        if (lower == en) return UiLanguage::English;
    }
    for (std::string_view zh : {"zh", "zh_cn", "zh-cn", "chinese", "简体中文", "zh_tw", "zh-tw", "zh_hk",
                                "zh-hk", "繁體中文"}) {
        if (lower == zh) return UiLanguage::Chinese;
    }
    return "unsupported locale: " + lower;
}

bool locale_is_chinese(std::string_view locale) {
    std::string lower = ascii_lower(locale);
    if (lower == "zh") return true;
    // The size test guards the read of the third character, which must be a separator, so "zhx"
    // does not match.
    return lower.size() > 2 && lower.compare(0, 2, "zh") == 0 &&
           (lower[2] == '_' || lower[2] == '-' || lower[2] == '.');
}

std::vector<std::string> system_preferred_languages() { return {}; }

UiLanguage detect_ui_language(std::optional<std::string_view> name, std::optional<UiLanguage> choice,
                              const EnvSnapshot& env, const PreferredLanguages& preferred) {
    if (name) {
        auto parsed = parse_ui_language(*name);
        // A name that does not parse is dropped without an error, and the next source decides.
        if (auto* language = std::get_if<UiLanguage>(&parsed)) return *language;
    }
    if (choice) return *choice;
    if (auto from_locale = language_from_locale(env)) return *from_locale;
    // An empty std::function would throw if called.
    if (preferred) {
        for (const auto& lang : preferred()) {
            if (lang.empty()) continue;
            // The first non-empty entry decides: {"", "fr", "zh"} gives English.
            return locale_is_chinese(lang) ? UiLanguage::Chinese : UiLanguage::English;
        }
    }
    return UiLanguage::English;
}

UiLanguage detect_ui_language(std::optional<std::string_view> name, std::optional<UiLanguage> choice) {
    return detect_ui_language(name, choice, process_env(), system_preferred_languages);
}

}  // namespace quorvel::i18n
