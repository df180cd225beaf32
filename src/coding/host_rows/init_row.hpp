// `init`: the `/init` command, which asks the model to study the repository and write or improve
// the instruction file the project's agents load.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

#include "plexus/plugin.hpp"

namespace quorvel::harness {
class Command;
}

namespace quorvel::coding::host_rows {

struct InitBinding {
    std::optional<std::filesystem::path> config_file;  // the configuration the runtime uses
    bool chinese = false;                              // the output language: Chinese, else English
    std::optional<std::filesystem::path> home;         // the user's home directory, for "~"
};

inline constexpr std::string_view kInitRowDescription =
    "`/init`: have the model read this repository and write the instruction file its agents load";
inline constexpr std::size_t kInitPromptLimit = 65536;

// The request text: the built-in prompt, with the configured custom prompt file appended; an
// error text when that file cannot be used.
Result<std::string> init_request_text(const InitBinding& binding);

std::shared_ptr<harness::Command> init_command(InitBinding binding);
std::shared_ptr<plexus::Plugin> init_row(InitBinding binding);

}  // namespace quorvel::coding::host_rows
