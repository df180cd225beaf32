// The configuration a session start loads, and the warnings about it that start-up prints.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "config/config.hpp"

namespace quorvel::cli {

struct StartupConfig {
    config::Config config;
    // For standard error, each line ending in a line feed: a file that did not load (the
    // defaults are used instead), provider sections that were left out, and the file's notices
    // (misspelt keys, credentials that other users can read). Empty when there is nothing to say.
    std::string warnings;
};

// Loads `--config` when given, else the home's config.toml, with the pricing migration. A
// missing file gives the built-in defaults; a file that does not load gives them with a warning.
StartupConfig load_startup_config(const std::optional<std::filesystem::path>& option);

}  // namespace quorvel::cli
