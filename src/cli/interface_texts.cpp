// Interface language, brand names and the localised help texts of the root command.
#include "cli/interface_texts.hpp"

#include <array>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <utility>

#include "config/home.hpp"
#include "config/load_config.hpp"
#include "config/product_dirs.hpp"
#include "i18n/lookup.hpp"

namespace quorvel::cli {

namespace {

// (root option id, text id) and (subcommand name, text id) of the catalogue's help texts.
constexpr std::array<std::pair<std::string_view, std::uint16_t>, 12> kOptionTexts = {{
    {"continue_last", 826}, {"provider", 827}, {"model", 828}, {"lang", 829}, {"config", 830}, {"dir", 831},
    {"prompt", 832}, {"prompt_file", 833}, {"verbose", 834}, {"dev", 835}, {"no_telemetry", 836},
    {"dangerously_skip_permissions", 837},
}};
// Matched by exact name in localize_help; a subcommand that is not listed keeps the about it was
// built with.
constexpr std::array<std::pair<std::string_view, std::uint16_t>, 13> kSubcommandTexts = {{
    {"login", 793}, {"logout", 794}, {"status", 795}, {"upgrade", 796}, {"rollback", 797}, {"mcp", 798},
    {"daemon", 799}, {"webui", 800}, {"telemetry", 801}, {"plugin", 802}, {"uninstall", 803}, {"setup", 804},
    {"hooks", 805},
}};
constexpr std::uint16_t kRootAboutText = 792;

// The cast is unchecked, so a number in the tables above must match an existing TextMsgId.
std::string catalogue_text(std::uint16_t number) {
    return std::move(i18n::tr_text(i18n::TextMsg(static_cast<i18n::TextMsgId>(number)))).into_string();
}

}  // namespace

// Has to run before localize_help, which reads the language set here. Starting from the defaults
// means a missing or unreadable file still gives a usable language and names.
void apply_interface_texts(const std::optional<std::string>& early_language) {
    config::Config texts = config::Config::defaults();
    const std::filesystem::path path = config::config_path();
    // With an error code, exists reports a file system failure as false instead of throwing, so
    // start-up goes on with the defaults.
    std::error_code ec;
    if (std::filesystem::exists(path, ec)) {
        // `texts` is replaced only by a complete load; a failed one leaves the defaults untouched.
        if (Result<config::Config> loaded = config::Config::load(path)) texts = std::move(*loaded);
    }
    i18n::set_ui_language(config::effective_ui_language(texts, early_language));
    i18n::set_brand_names(texts.ui.brand_name, texts.ui.oauth_provider_name);
    config::product_dirs().publish_display_names();
}

// Looks at each argument without parsing, so a "-h" given as another option's value counts too,
// while a combined "-vh" does not.
bool asks_for_help(const std::vector<std::string>& args) {
    for (const std::string& arg : args)
        if (arg == "--help" || arg == "-h") return true;
    return false;
}

void localize_help(CommandSpec& root) {
    // The longer built-in texts are English: in another language the catalogue text serves both.
    const bool english = i18n::current_ui_language() == i18n::UiLanguage::English;
    root.about = catalogue_text(kRootAboutText);
    // With the long texts cleared, render_help falls back on the short catalogue text for --help
    // as well, so the page does not mix languages.
    if (!english) root.long_about.clear();
    for (ArgSpec& arg : root.args) {
        for (const auto& [id, number] : kOptionTexts) {
            if (arg.id != id) continue;
            arg.help = catalogue_text(number);
            if (!english) arg.long_help.clear();
        }
    }
    // Reaches direct subcommands only; their own arguments and nested subcommands keep their
    // texts.
    for (CommandSpec& sub : root.subcommands) {
        for (const auto& [name, number] : kSubcommandTexts) {
            if (sub.name != name) continue;
            sub.about = catalogue_text(number);
            if (!english) sub.long_about.clear();
        }
    }
}

}  // namespace quorvel::cli
