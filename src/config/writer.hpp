// The whole-file writer of config.toml: the body rendered from the model, then the commented blocks.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "config/config.hpp"
#include "config/home.hpp"

namespace quorvel::config {

// The body of config.toml: the root keys, then every section in declaration order, unset values
// and sections at their defaults left out (datalog, notifications, network and telemetry are the
// commented blocks' business). Fails with "path contains invalid UTF-8 characters" for such a
// path, and with "unsupported null value in <key path>" for a JSON null in a language server's
// options, which TOML cannot hold.
Result<std::string> serialize_config(const Config& config);

// Every backslash doubled, every double quote escaped; control characters, which TOML does not
// allow in a string as they are, become escapes too, so that the written file always reads back.
std::string escape_toml_string(std::string_view text);

// Saves `config` as the whole text of config.toml at `path`: the body, then the commented blocks
// (datalog, notifications, network proxy, telemetry when set, instruction files, hooks, and the
// provider sections the last load could not read). Ephemeral providers and accounts, and the
// models of ephemeral accounts, are left out; a default that named one falls back to `base`.
// A kept provider section whose name a provider in `config` now has is replaced by it.
// The write itself waits for the writers' lock (ConfigFile::lock), as the in-place edits do.
// Returns what a load of the written text gives. Errors: the folder's, the body's or the parse of
// the text (nothing is written), or the atomic write's (the file keeps its text).
Result<LoadedConfig> write_config_document(const std::filesystem::path& path, const Config& config,
                                           const std::optional<LoadedConfig>& base = std::nullopt);

}  // namespace quorvel::config
