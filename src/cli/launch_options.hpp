// The options a coding runtime is built from, gathered from the configuration and the command line.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "base/env.hpp"
#include "coding/runtime/runtime_settings.hpp"
#include "config/config.hpp"
#include "i18n/language.hpp"

namespace quorvel::cli {

// The name the environment's provider (QUORVEL_BASE_URL, QUORVEL_MODEL) goes by.
inline constexpr std::string_view kEnvProviderName = "env";

struct LaunchOptions {
    coding::runtime::RuntimeSettings settings;
    std::optional<std::string> provider;  // the --provider option
    i18n::UiLanguage ui_language = i18n::UiLanguage::English;
    bool skip_permissions = false;
    bool headless = false;
    std::optional<std::string> system_prompt;
    std::optional<std::string> append_system_prompt;
};

// --provider and --model on the loaded configuration. The entry is --provider, else the default
// model name. With --model, that entry (a provider, else a model profile) takes the model. An
// entry that does not exist changes nothing; otherwise --provider becomes the default.
void apply_cli_overrides(config::Config& config, const std::optional<std::string>& provider,
                         const std::optional<std::string>& model);

// When the configuration resolves no model and QUORVEL_BASE_URL and QUORVEL_MODEL are both set,
// adds an ephemeral (never saved) chat-completions provider made from them and makes it the
// default. Its key stays in the environment (QUORVEL_API_KEY) and is read when the provider is
// built. True when it added one.
bool add_env_provider(config::Config& config, const std::optional<std::string>& selector, const EnvSnapshot& env);

LaunchOptions build_launch_options(const config::Config& config, const std::filesystem::path& working_dir,
                                   const std::optional<std::string>& provider, bool skip_permissions, bool headless,
                                   const EnvSnapshot& env);

}  // namespace quorvel::cli
