// The start-up configuration load and its warnings.
#include "cli/startup_config.hpp"

#include "config/home.hpp"
#include "config/load_config.hpp"

namespace quorvel::cli {

StartupConfig load_startup_config(const std::optional<std::filesystem::path>& option) {
    const std::filesystem::path path = option ? *option : config::config_path();
    auto loaded = config::load_with_migration(path);
    // Only a file that is not there is the quiet case: one that is there but cannot be read
    // (a folder that may not be entered, a link that loops) is said, not passed over.
    if (!loaded && loaded.error().kind() == ErrorKind::not_found) return {config::Config::defaults(), {}};
    if (!loaded) return {config::Config::defaults(), config::load_failure_warning(path, loaded.error()) + "\n"};
    StartupConfig out{std::move(loaded->config), {}};
    if (!loaded->warnings.empty()) out.warnings += config::provider_warnings_text(path, loaded->warnings) + "\n";
    if (!loaded->notices.empty()) out.warnings += config::notices_text(path, loaded->notices) + "\n";
    return out;
}

}  // namespace quorvel::cli
