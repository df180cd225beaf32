// The permission rules of a coding tree: the configuration's, then those of the user's and the
// project's settings files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "capabilities/shell/permission_rules.hpp"

namespace quorvel::config {
struct PermissionsConfig;
}

namespace quorvel::coding::permission_settings {

// Whether the person trusts the project in the working directory. A project's shared settings
// files come with the checkout, so their allow rules count only in a trusted project.
enum class ProjectTrust : std::uint8_t { untrusted = 0, trusted = 1 };

struct LoadedPermissionSettings {
    std::shared_ptr<const capabilities::shell::permission_rules::PermissionRules> rules;
    std::vector<std::filesystem::path> searched;  // the directories looked in, in order
    std::vector<std::filesystem::path> files;     // the files read, in order
    // Malformed configured rules, and each shared project file whose allow rules were held back.
    std::vector<std::string> warnings;
};

// Reads `settings.json`, then `settings.local.json`, in the user data directory, the working
// directory's `.claude` directory and its per-project directory; a path is read once, a missing
// file skipped. The first unreadable or malformed file ends loading with its error.
Result<LoadedPermissionSettings> load_permission_settings(const config::PermissionsConfig& configured,
                                                          const std::filesystem::path& user_data_dir,
                                                          std::string_view project_dir_name,
                                                          const std::filesystem::path& working_dir,
                                                          ProjectTrust trust = ProjectTrust::untrusted);

// "ignoring the allow rules of {path}: ..." for a shared project file read in an untrusted project.
std::string held_back_allow_warning(const std::filesystem::path& path);

}  // namespace quorvel::coding::permission_settings
