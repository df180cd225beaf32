// Instruction files, labels, section lookups and the schedules folder for the front ends' views.
#include "config/view_support.hpp"

#include <array>

#include "base/text.hpp"
#include "config/capped_text.hpp"
#include "config/home.hpp"
#include "config/presets.hpp"

namespace quorvel::config {

// Turns configuration data into what a view shows, with a fallback where something is absent. A
// loaded instruction file, or its absence, is passed on to instruction_file_entry, which makes a
// list row of either. The label and section lookups only read what they are given.
std::optional<InstructionFile> load_instruction_file(const std::filesystem::path& path, std::uint8_t scope) {
    auto read = read_text_capped(path);
    if (!read || text::is_blank(read->text)) return std::nullopt;
    InstructionFile file{path, std::move(read->text), scope};
    // Added after the blank test, so the notice cannot make a file of white space count as having
    // text.
    if (read->truncated) file.text += "\n\n[Truncated — file exceeds 1MB]";
    return file;
}

InstructionFileEntry instruction_file_entry(const std::optional<InstructionFile>& loaded, std::uint8_t scope,
                                            const std::filesystem::path& expected) {
    if (loaded) return {loaded->path, true, scope};
    return {expected, false, scope};
}

std::string account_label(const Config& config, std::string_view name) {
    if (auto it = config.provider_accounts.find(std::string(name)); it != config.provider_accounts.end()) {
        const ProviderAccountConfig& account = it->second;
        if (account.display_name && !text::is_blank(*account.display_name))
            return std::string(text::trim(*account.display_name));
        // Reached without a usable display name. An account "work" on another provider is labelled
        // "work"; one named like its provider goes on to the preset.
        if (account.provider != name) return std::string(name);
    }
    if (const ProviderPreset* preset = find_preset(name)) return std::string(preset->display_name);
    return std::string(name);
}

std::string_view setting_label(const settings::SettingSpec& spec, i18n::UiLanguage language) {
    // Every language other than Chinese gets the English label.
    return language == i18n::UiLanguage::Chinese ? spec.label_zh : spec.label_en;
}

std::string_view setting_group_name(std::uint8_t group) {
    static constexpr std::array<std::string_view, 5> kNames{"ImmediateUi", "NextTurn", "AgentReassemble",
                                                            "CapabilityReprepare", "NextStartup"};
    // The bound check keeps group 5 and above out of the array.
    return group < kNames.size() ? kNames[group] : std::string_view();
}

bool section_has_entry(const toml::Document& document, std::string_view section, std::string_view entry) {
    const toml::Value* table = document.root().find(section);
    // A missing section gives a null pointer, which has to be tested before the table is asked
    // anything.
    return table && table->is_standard_table() && table->find(entry) != nullptr;
}

std::filesystem::path schedules_dir() { return home_dir() / "schedules"; }

}  // namespace quorvel::config
