// The seed configuration: a ready config.toml copied into place on the first run.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "base/env.hpp"
#include "base/result.hpp"

namespace quorvel::cli {

// `option` when given, else QUORVEL_SEED_CONFIG when it is set and not empty, else none.
std::optional<std::filesystem::path> seed_config_source(const std::optional<std::filesystem::path>& option,
                                                        const EnvSnapshot& env);

// Copies a valid seed to `config_path` while no configuration exists there: the copy is written
// under a temporary name (0600) and moved into place without replacing, so a configuration that appears meanwhile
// is never replaced. Warnings and the "[seed] initialized" line go to `notes` (for standard
// error). With `required`, a configuration that is still missing afterwards is an error.
Result<void> apply_seed_config(const std::filesystem::path& config_path, bool required,
                               const std::optional<std::filesystem::path>& seed, std::string& notes);

}  // namespace quorvel::cli
