// Which stored session a launch resumes: the most recent of the project, or one by id or name.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "capabilities/session/catalog.hpp"
#include "cli/launch_rules.hpp"

namespace quorvel::cli {

// The entry whose id is `query`; else, of those named `query`, the one updated last (the later
// in the list on a tie); else none.
const capabilities::session::CatalogEntry* find_session_entry(
    const std::vector<capabilities::session::CatalogEntry>& entries, std::string_view query);
std::optional<std::string> find_session_id(const std::vector<capabilities::session::CatalogEntry>& entries,
                                           std::string_view query);

// Equal component by component.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

// A directory that is not a symbolic link.
bool is_real_directory(const std::filesystem::path& path);

struct ResumeChoice {
    std::optional<std::string> session_id;  // none: a new session
    std::filesystem::path working_dir;
    // "quorvel: Resumed a session from another project — ..." when the directory was switched.
    std::optional<std::string> switch_notice;
};

// `project` is the working directory's session list (newest first), `catalog` every session.
Result<ResumeChoice> resolve_resume(const ResumeTarget& target, const std::filesystem::path& working_dir,
                                    const std::vector<capabilities::session::CatalogEntry>& project,
                                    const capabilities::session::SessionCatalog& catalog);

// The same over the sessions stored under `user_data_dir`.
Result<ResumeChoice> resolve_resume_in(const ResumeTarget& target, const std::filesystem::path& working_dir,
                                       const std::filesystem::path& user_data_dir, std::string_view project_dir_name);

}  // namespace quorvel::cli
