// Small operations behind the settings, providers and memory views: instruction files, account
// and setting labels, section lookups and the schedules folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/toml/document.hpp"
#include "config/config.hpp"
#include "config/settings.hpp"
#include "i18n/language.hpp"

namespace quorvel::config {

// An instruction file as loaded: the scope is the caller's (the memory view: 0 the user's file,
// 1 the project's, 2 the project's local one).
struct InstructionFile {
    std::filesystem::path path;
    std::string text;
    std::uint8_t scope = 0;
    bool operator==(const InstructionFile&) const = default;
};

struct InstructionFileEntry {
    std::filesystem::path path;
    bool exists = false;
    std::uint8_t scope = 0;
    bool operator==(const InstructionFileEntry&) const = default;
};

// The file read with the 1 MiB cap; nothing when it cannot be read, is no regular file, is not
// UTF-8 or holds only white space. A cut text ends with "\n\n[Truncated — file exceeds 1MB]".
std::optional<InstructionFile> load_instruction_file(const std::filesystem::path& path, std::uint8_t scope);
// The loaded file's path and "exists", else the expected path and not "exists".
InstructionFileEntry instruction_file_entry(const std::optional<InstructionFile>& loaded, std::uint8_t scope,
                                            const std::filesystem::path& expected);

// An account's display name when it has one that is not blank (trimmed); its own name when its
// preset differs from it; else the preset's display name, or the name itself.
std::string account_label(const Config& config, std::string_view name);

// The setting's label in `language`.
std::string_view setting_label(const settings::SettingSpec& spec, i18n::UiLanguage language);
// When a change takes effect, by group number: "ImmediateUi", "NextTurn", "AgentReassemble",
// "CapabilityReprepare", "NextStartup"; empty for any other number.
std::string_view setting_group_name(std::uint8_t group);

// Whether the document's root holds `section` as a standard table with a key `entry`.
bool section_has_entry(const toml::Document& document, std::string_view section, std::string_view entry);

// The home directory joined with "schedules".
std::filesystem::path schedules_dir();

}  // namespace quorvel::config
