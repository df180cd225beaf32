// `config-file`: tells the model which config.toml the runtime was built from, what it takes
// from it, and which settings are safe to edit and when each change takes effect.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "plexus/plugin.hpp"

namespace quorvel::config::settings {
struct SettingSpec;
}

namespace quorvel::coding::host_rows {

struct ConfigFileBinding {
    std::filesystem::path path;  // the configuration file the runtime read
    std::string product;         // for "the <product> home's `config.toml`"
};

// The row's self-description: the file, then what this runtime reads from it, line by line.
std::string config_file_description(const ConfigFileBinding& binding);

// "true | false", "true | false | unset", "<min>..=<max>", the choices joined by " | ", or "text".
std::string accepted_values(const config::settings::SettingSpec& spec);

// "\n  <key> — <English label> / <Chinese label>[ (<aliases>)] : <accepted values> → <moment>".
std::string settings_entry_line(const config::settings::SettingSpec& spec);

// The `settings` aspect: a header naming the file and the entry count, then one line per
// catalogue entry with its labels, aliases, accepted values and when a change takes effect.
std::string settings_catalog_text(const std::filesystem::path& path);

std::shared_ptr<plexus::Plugin> config_file_row(ConfigFileBinding binding);

}  // namespace quorvel::coding::host_rows
