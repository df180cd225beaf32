// The start-up configuration load and its warnings.
#include "cli/startup_config.hpp"

#include <system_error>

#include "config/home.hpp"
#include "config/load_config.hpp"

namespace quorvel::cli {

StartupConfig load_startup_config(const std::optional<std::filesystem::path>& option) {
    const std::filesystem::path path = option ? *option : config::config_path();
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) return {config::Config::defaults(), {}};

    auto loaded = config::load_with_migration(path);
    if (!loaded) return {config::Config::defaults(), config::load_failure_warning(path, loaded.error()) + "\n"};
    StartupConfig out{std::move(loaded->config), {}};
    if (!loaded->warnings.empty()) out.warnings += config::provider_warnings_text(path, loaded->warnings) + "\n";
    if (!loaded->notices.empty()) out.warnings += config::notices_text(path, loaded->notices) + "\n";
    return out;
}

}  // namespace quorvel::cli
