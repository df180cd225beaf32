// Launch options: command-line overrides, the environment's provider, the runtime settings.
#include "cli/launch_options.hpp"

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "config/model_resolution.hpp"
#include "config/product_dirs.hpp"

namespace quorvel::cli {

namespace {

// Merges the command line and the environment into a configuration and derives the launch's
// runtime settings from it. Two environment variables can supply a provider when the configuration
// resolves no model; each counts only if it is valid UTF-8 and not blank, and is used trimmed.
// `build_launch_options` tries that fallback on its own copy, so command-line overrides have to be
// applied to the configuration before it is passed in.
std::optional<std::string> non_blank(const EnvSnapshot& env, std::string_view name) {
    std::optional<std::string_view> value = env.get(name);
    if (!value || text::trim(*value).empty() || !utf8::is_valid(*value)) return std::nullopt;
    return std::string(text::trim(*value));
}

}  // namespace

void apply_cli_overrides(config::Config& config, const std::optional<std::string>& provider,
                         const std::optional<std::string>& model) {
    const std::string name = provider ? *provider : config::default_model_name(config).value_or("");
    if (model) {
        // Providers are searched first, so a name found in both maps changes the provider and
        // leaves the model profile alone.
        if (auto it = config.providers.find(name); it != config.providers.end()) {
            it->second.model = *model;
        } else if (auto profile = config.models.find(name); profile != config.models.end()) {
            profile->second.model = *model;
        } else {
            return;
        }
    } else if (!config.providers.contains(name)) {
        // Without a model to set, only a provider's name is accepted; a name that exists just as a
        // model profile leaves the configuration unchanged.
        return;
    }
    if (provider) {
        config.default_provider = *provider;
        // A default model would otherwise go on deciding which entry is active.
        if (config.default_model) config.default_model = *provider;
    }
}

bool add_env_provider(config::Config& config, const std::optional<std::string>& selector, const EnvSnapshot& env) {
    std::optional<std::string> base_url = non_blank(env, "QUORVEL_BASE_URL");
    std::optional<std::string> model = non_blank(env, "QUORVEL_MODEL");
    if (!base_url || !model) return false;
    // The fallback gives way to whatever model the configuration already resolves for this
    // selector.
    if (coding::runtime::choose_runtime_model(config, selector, env)) return false;
    config::ProviderConfig entry;
    entry.type = "openai";
    entry.base_url = std::move(base_url);
    entry.model = std::move(*model);
    entry.ephemeral = true;
    const std::string name(kEnvProviderName);
    config.providers[name] = std::move(entry);
    config.default_provider = name;
    // A default model left in place could still decide the active entry, ahead of the default
    // provider just set.
    config.default_model.reset();
    return true;
}

LaunchOptions build_launch_options(const config::Config& config, const std::filesystem::path& working_dir,
                                   const std::optional<std::string>& provider, bool skip_permissions, bool headless,
                                   const EnvSnapshot& env) {
    // The caller's configuration is const and stays untouched; the ephemeral entry lives only in
    // this copy.
    config::Config effective = config;
    // The selector names an entry only while one exists; the environment's provider replaces none.
    std::optional<std::string> selector = provider;
    // The selector resolved no model when the entry was added, so it is dropped and the new
    // default decides.
    if (add_env_provider(effective, selector, env)) selector.reset();
    LaunchOptions out;
    out.settings = coding::runtime::runtime_settings_from_config(
        effective, selector ? std::optional<std::string_view>(*selector) : std::nullopt,
        config::product_dirs(env), /*allow_bypass=*/skip_permissions, env);
    out.settings.working_dir = working_dir;
    // Keeps the option as given, even when the selector was dropped above.
    out.provider = provider;
    out.ui_language = i18n::current_ui_language();
    out.skip_permissions = skip_permissions;
    out.headless = headless;
    return out;
}

}  // namespace quorvel::cli
