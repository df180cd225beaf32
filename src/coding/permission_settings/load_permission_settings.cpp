// Loading the settings files in their order and joining their rules to the configured ones.
#include "coding/permission_settings/load_permission_settings.hpp"

#include <algorithm>
#include <iterator>

#include "capabilities/shell/permission_settings.hpp"
#include "coding/permission_settings/settings_file.hpp"
#include "config/permissions.hpp"

namespace quorvel::coding::permission_settings {

namespace load_settings_detail {

namespace rules = capabilities::shell::permission_rules;

// Gathers permission rules from up to six settings files, two names in each of three directories,
// and joins them with the configured rules. Each file's lists are moved by append onto the end of
// the collected ones, so rules stay in reading order. Trust is applied between reading and
// appending: a project's shared file loses its allow rules unless the project is trusted, but its
// deny rules still go in. load_permission_rules then builds the final set.
template <class T>
void append(std::vector<T>& to, std::vector<T>& from) {
    to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
}

}  // namespace load_settings_detail

std::string held_back_allow_warning(const std::filesystem::path& path) {
    return "ignoring the allow rules of " + path.string() +
           ": a project's shared settings can only deny until the project is trusted";
}

Result<LoadedPermissionSettings> load_permission_settings(const config::PermissionsConfig& configured,
                                                          const std::filesystem::path& user_data_dir,
                                                          std::string_view project_dir_name,
                                                          const std::filesystem::path& working_dir,
                                                          ProjectTrust trust) {
    using namespace load_settings_detail;
    struct Directory {
        std::filesystem::path path;
        bool in_project;
    };
    // The order here sets the order of `searched`, `files` and the collected rules. Only the
    // user's directory counts as outside the project, so its shared file needs no trust.
    const Directory directories[] = {
        {user_data_dir, false},
        {working_dir / ".claude", true},
        {working_dir / project_dir_name, true},
    };

    LoadedPermissionSettings out;
    rules::ExtraRules extra;
    for (const Directory& directory : directories) {
        out.searched.push_back(directory.path);
        for (const char* name : {"settings.json", "settings.local.json"}) {
            const std::filesystem::path path = (directory.path / name).lexically_normal();
            // If the per-project directory is itself named `.claude`, the last two entries give
            // the same paths, and this keeps their rules from being added twice. Normalising makes
            // spellings such as `/p/./.claude` and `/p/.claude` equal; it works on the text alone
            // and resolves no links.
            if (std::find(out.files.begin(), out.files.end(), path) != out.files.end()) continue;
            auto read = read_settings_file(path);
            // A failed result ends the whole load, whereas an empty optional on the next line only
            // means that this file does not exist.
            if (!read) return std::move(read).error();
            if (!*read) continue;
            FileRules& file = **read;
            out.files.push_back(path);
            // The shared file is the one a repository commits; the local one is the person's own.
            const bool shared_project_file = directory.in_project && std::string_view(name) == "settings.json";
            // In an untrusted project, a shared file with two allow rules and one deny rule adds
            // the deny rule and one warning. A file with no allow rules gives no warning.
            if (shared_project_file && trust != ProjectTrust::trusted && !file.allow.empty()) {
                out.warnings.push_back(held_back_allow_warning(path));
                file.allow.clear();
            }
            append(extra.allow, file.allow);
            append(extra.deny, file.deny);
        }
    }

    rules::PermissionSettings joined = rules::load_permission_rules(configured, std::move(extra));
    out.rules = std::move(joined.rules);
    // Inserted at the front, so warnings about configured rules come before those about held-back
    // files.
    out.warnings.insert(out.warnings.begin(), joined.warnings.begin(), joined.warnings.end());
    return out;
}

}  // namespace quorvel::coding::permission_settings
