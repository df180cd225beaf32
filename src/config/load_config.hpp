// The everyday loads of config.toml: read for editing, load with the pricing migration,
// load-or-default, and the start-up texts and interface language derived from a load.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/env.hpp"
#include "base/result.hpp"
#include "config/config.hpp"
#include "config/home.hpp"
#include "config/load.hpp"
#include "i18n/language.hpp"

namespace quorvel::config {

// Reads the file for an editor holding the configuration lock. Errors: "Failed to read config:
// <path>" over the system error (a missing file keeps its not-found kind), "Config is not UTF-8:
// <path>" over the decoding error, or the lenient parse's error. Warnings are dropped.
Result<LoadedConfig> read_config_file(const std::filesystem::path& path, const EnvSnapshot& env = process_env());

// Removes every `pricing` key from the entries of the `providers` and `models` tables, under
// the configuration lock, keeping the rest of the text byte for byte. Returns whether the file
// changed; a missing file changes nothing.
Result<bool> drop_legacy_pricing(const ConfigFile& file);

// When the file at `path` holds credentials (config/secret_mask.hpp) and its group or other users
// may read it: the notice that says so and how to make it private.
std::optional<std::string> readable_secrets_notice(const std::filesystem::path& path, std::string_view text);

// Runs the pricing migration (its outcome ignored), then reads and leniently parses the file;
// the notices also say when the file holds credentials that other users can read.
Result<ParsedConfig> load_with_migration(const std::filesystem::path& path, const EnvSnapshot& env = process_env());

// What the start-up prints to standard error when its load fails or gives warnings.
std::string load_failure_warning(const std::filesystem::path& path, const Error& error);
// One "Warning: <path>: <notice>" line per notice of a load (unknown keys and the like).
std::string notices_text(const std::filesystem::path& path, const std::vector<std::string>& notices);
std::string provider_warnings_text(const std::filesystem::path& path, const std::vector<std::string>& warnings);

// The interface language type of the message catalogues for a configured language.
i18n::UiLanguage to_i18n_language(UiLanguage language);
// The language that applies to `config`: the name given at launch, else the configured
// language, else the environment. Stores nothing.
i18n::UiLanguage effective_ui_language(const Config& config,
                                       std::optional<std::string_view> launch_name = std::nullopt);

}  // namespace quorvel::config
