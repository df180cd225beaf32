// Resume resolution over the session catalogue.
#include "cli/resume_resolution.hpp"

#include <system_error>

#include "capabilities/session/paths.hpp"
#include "cli/build_info.hpp"

namespace quorvel::cli {

namespace session = capabilities::session;

// Picks the stored session to resume and the directory to resume it in. resolve_resume_in() scans
// the catalogue, narrows it to the current project's bucket and passes both lists to
// resolve_resume(), which looks in the project first and then everywhere. Lookups prefer an exact
// id over a name, and among equal names take the latest updated_at, with the later list entry
// winning a tie. The outcome is returned as a ResumeChoice; the process directory is not changed
// here.
const session::CatalogEntry* find_session_entry(const std::vector<session::CatalogEntry>& entries,
                                                std::string_view query) {
    for (const session::CatalogEntry& entry : entries)
        if (entry.id == query) return &entry;
    const session::CatalogEntry* best = nullptr;
    for (const session::CatalogEntry& entry : entries) {
        if (entry.name == query && (!best || entry.updated_at >= best->updated_at)) best = &entry;
    }
    return best;
}

std::optional<std::string> find_session_id(const std::vector<session::CatalogEntry>& entries, std::string_view query) {
    const session::CatalogEntry* entry = find_session_entry(entries, query);
    return entry ? std::optional<std::string>(entry->id) : std::nullopt;
}

// Compares the text of the paths, element by element, without asking the file system: /a/b and
// /a/./b count as different, as do a link and its target.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) { return a == b; }

// symlink_status does not follow links, so a link to a directory gives false. A missing path or a
// failed query also gives false, without an exception.
bool is_real_directory(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::symlink_status(path, ec).type() == std::filesystem::file_type::directory;
}

Result<ResumeChoice> resolve_resume(const ResumeTarget& target, const std::filesystem::path& working_dir,
                                    const std::vector<session::CatalogEntry>& project,
                                    const session::SessionCatalog& catalog) {
    ResumeChoice choice{std::nullopt, working_dir, std::nullopt};
    if (target.kind == ResumeTarget::Kind::none) return choice;
    if (target.kind == ResumeTarget::Kind::most_recent) {
        // The list order stands for recency: the first entry whose directory still exists is
        // taken. If none qualifies, the choice comes back without a session id, which is not an
        // error.
        for (const session::CatalogEntry& entry : project) {
            if (!entry.working_dir.empty() && is_real_directory(entry.working_dir)) {
                choice.session_id = entry.id;
                return choice;
            }
        }
        return choice;
    }
    // A match by name in this project beats a match by id in another one.
    if (std::optional<std::string> id = find_session_id(project, target.query)) {
        choice.session_id = std::move(id);
        return choice;
    }
    const session::CatalogEntry* found = nullptr;
    for (const session::CatalogEntry& entry : catalog.entries) {
        if (entry.id == target.query) {
            found = &entry;
            break;
        }
    }
    // Declared outside the block because found may point into it until the end of the function.
    std::vector<session::CatalogEntry> deduped;
    if (!found) {
        deduped = catalog.entries;
        session::sort_dedup_catalog(deduped);
        found = find_session_entry(deduped, target.query);
    }
    if (!found) {
        return Error(ErrorKind::not_found, "no session matches id or name " + target.query +
                                               " in any project — run `" + std::string(kProgramName) +
                                               " resume` to list");
    }
    std::error_code ec;
    // A failed query counts as a missing directory, since exists() then returns false.
    if (found->working_dir.empty() || !std::filesystem::exists(found->working_dir, ec)) {
        return Error(ErrorKind::not_found, "session " + target.query + " belongs to " + found->working_dir.string() +
                                               " which no longer exists — cd into an existing copy of that "
                                               "project, or start fresh");
    }
    choice.session_id = found->id;
    if (!same_path(found->working_dir, working_dir)) {
        choice.switch_notice = "quorvel: Resumed a session from another project — working directory switched to " +
                               found->working_dir.string() + " (was " + working_dir.string() + ").";
        choice.working_dir = found->working_dir;
    }
    return choice;
}

Result<ResumeChoice> resolve_resume_in(const ResumeTarget& target, const std::filesystem::path& working_dir,
                                       const std::filesystem::path& user_data_dir, std::string_view project_dir_name) {
    // Returns before the scan, so a start without resuming does not read the session store.
    if (target.kind == ResumeTarget::Kind::none) return ResumeChoice{std::nullopt, working_dir, std::nullopt};
    session::SessionCatalog catalog = session::scan_catalog(session::sessions_dir(user_data_dir));
    const std::string bucket = session::project_bucket(working_dir, project_dir_name);
    std::vector<session::CatalogEntry> project;
    for (const session::CatalogEntry& entry : catalog.entries)
        if (entry.project_bucket == bucket) project.push_back(entry);
    return resolve_resume(target, working_dir, project, catalog);
}

}  // namespace quorvel::cli
