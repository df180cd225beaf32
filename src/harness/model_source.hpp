// Where a harness model row gets its endpoint: its own fields, a config.toml, or the environment;
// the failures are texts that tell the person how to fix the row tree.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/env.hpp"
#include "base/result.hpp"
#include "config/secret.hpp"

namespace quorvel::harness {

namespace model_source {

inline constexpr std::string_view kDefaultKeyVariable = "QUORVEL_API_KEY";

// The row's own base URL and model; the key from the named variable (absent: QUORVEL_API_KEY).
struct FromRow {
    std::string base_url;
    std::string model;
    std::optional<std::string> key_variable;
};
// A model resolved from a configuration file: `file` when given, else config.toml in the home
// directory; `model` is the selection to use instead of the configured default.
struct FromConfigFile {
    std::optional<std::string> model;
    std::optional<std::filesystem::path> file;
};
// QUORVEL_BASE_URL, QUORVEL_MODEL and the key variable.
struct FromEnvironment {
    std::optional<std::string> key_variable;
};
// As FromEnvironment, with `model` in place of QUORVEL_MODEL's value.
struct FromEnvironmentWithModel {
    std::optional<std::string> key_variable;
    std::string model;
};
using ModelSource = std::variant<FromRow, FromConfigFile, FromEnvironment, FromEnvironmentWithModel>;

struct ModelEndpoint {
    std::string model;
    std::string base_url;
    config::Secret api_key;
    // "the row's own fields", the environment's description, or the configuration file's path.
    std::string source;
    std::optional<std::string> thinking_type;
    std::optional<std::string> thinking_keep;
    std::optional<std::uint32_t> context_window;
    bool supports_reasoning_effort = true;
    std::optional<bool> supports_vision;  // absent: unknown
};

// `home` is the program's home directory (the user tree). Values that are set but empty are
// taken as they are; a variable that is not valid UTF-8 counts as unset.
Result<ModelEndpoint> resolve(const ModelSource& source, const std::filesystem::path& home,
                              const EnvSnapshot& env = process_env());
Result<ModelEndpoint> from_environment(const std::optional<std::string>& key_variable,
                                       const EnvSnapshot& env = process_env());

}  // namespace model_source

namespace seams {
// The user's own home folder (HOME), for rows that keep per-user files; none when unset or empty.
std::optional<std::filesystem::path> user_home(const EnvSnapshot& env = process_env());
}  // namespace seams

}  // namespace quorvel::harness
