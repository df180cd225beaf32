// Loading config.toml: the lenient run-time load and the strict load.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/env.hpp"
#include "base/result.hpp"
#include "base/toml/value.hpp"
#include "config/config.hpp"
#include "config/read.hpp"

namespace quorvel::config {

// A lenient parse: the model (its `invalid_providers` holds the dropped [providers.*] tables),
// the warnings about dropped providers in the order produced, and the notices about the rest of
// the file (unknown keys, a file holding keys that others can read), which never fail a load.
struct LenientLoad {
    Config config;
    std::vector<std::string> warnings;
    std::vector<std::string> notices;
};
using ParsedConfig = LenientLoad;

// Reads configuration text leniently: a [providers.*] entry that fails is dropped with a
// warning (and `default_provider` moves off it); any other fault fails the load with
// "Failed to parse config: {}". The brand names from `env` are applied.
Result<LenientLoad> parse_config_text(std::string_view text, const EnvSnapshot& env = process_env());
// The same for the text of the file at `path`: a failure reads "Failed to parse config: <path>"
// over the parser's message.
Result<LenientLoad> parse_config_text(std::string_view text, const std::filesystem::path& path,
                                      const EnvSnapshot& env = process_env());

// The largest configuration file any load reads.
inline constexpr std::size_t kMaxConfigBytes = 16u << 20;

// The one read under every load: a regular file of at most kMaxConfigBytes, opened without
// blocking and never created. Anything else fails with `failure` followed by the path, over the
// reason ("Is a directory", "not a regular file", "larger than 16 MiB", or the system error,
// a missing file keeping its not-found kind).
Result<std::string> read_config_bytes(const std::filesystem::path& path,
                                      std::string_view failure = "Failed to read config: ");

// "unknown key `ui.them` was ignored; did you mean `theme`?" (the path escaped for a terminal).
std::string unknown_key_warning(const UnknownKey& key);

// Reads the text strictly: any fault fails, with "Failed to parse config: {}".
Result<Config> parse_config_text_strict(std::string_view text, const EnvSnapshot& env = process_env());

// Reads the file at `path` strictly. Errors: "Failed to read config: <path>" over the
// system error, "Failed to parse config: <path>" over the read error's display.
Result<Config> load_strict(const std::filesystem::path& path, const EnvSnapshot& env = process_env());

// QUORVEL_BRAND_NAME and QUORVEL_OAUTH_PROVIDER_NAME, when not blank, replace the two
// interface names (the value is taken untrimmed). Both loads apply it after reading.
void apply_brand_env(Config& config, const EnvSnapshot& env);

// Former built-in defaults that older versions wrote into the file. The loads do not rewrite
// them: the same values are also what a person sets through the settings editor (enabling
// both LSP switches, or a round cap of 200), and a load must not undo that. A one-time file
// migration may use these; each returns whether it changed anything.
bool reset_legacy_lsp_default(LspConfig& lsp);
bool reset_legacy_round_limit(CodingConfig& coding);

}  // namespace quorvel::config
