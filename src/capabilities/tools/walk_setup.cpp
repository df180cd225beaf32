// Skip predicates, effective walk options, the scan summary and the nearest-directory hint.
#include "capabilities/tools/walk_setup.hpp"

#include <algorithm>
#include <array>
#include <dirent.h>
#include <sys/stat.h>
#include <vector>

#include "base/async/runtime.hpp"
#include "capabilities/tools/display_path.hpp"
#include "capabilities/world/detail/resolve.hpp"
#include "kernel/tool.hpp"

namespace quorvel::capabilities::tools {

namespace fs = std::filesystem;

namespace {

// Supplies what surrounds a directory walk: a predicate that names folders to skip, the options in
// force, a one-line account of the finished scan, and a hint for a path that does not exist. The
// built-in name table feeds both the skip predicate and the hint, so a change to it alters what is
// walked and what the hint lists. The predicate and the options are prepared before a walk, while
// the summary reads the statistics it leaves behind. The hint is separate: it touches the disk
// itself, so its asynchronous form moves the work to a blocking thread.
constexpr std::array<std::string_view, 20> kBuildOrCacheDirs = {
    "node_modules", ".git", "target", "__pycache__", ".next", "dist", "build", ".cache", "vendor", ".venv",
    "venv", ".idea", ".vscode", "datalog", "logs", "log", ".claude", "runs", "tmp", "temp"};

bool equals_ascii_nocase(std::string_view a, std::string_view b) {
    // The sizes must be compared first, because std::equal reads as many characters from b as a
    // holds. The casts matter too: std::tolower is undefined for the negative values a plain char
    // can have.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

}  // namespace

bool is_build_or_cache_dir(std::string_view name) {
    if (std::find(kBuildOrCacheDirs.begin(), kBuildOrCacheDirs.end(), name) != kBuildOrCacheDirs.end()) return true;
    // The prefix test catches names such as ".venv-3"; plain ".venv" is already in the table. A
    // name shorter than six characters just yields a shorter substring.
    return name.substr(0, 6) == ".venv-" || equals_ascii_nocase(name, "appdata");
}

// The returned predicate owns its copy of the project name, so it can outlive this call. An empty
// project name switches that comparison off.
world::DirSkip skip_dir_predicate(std::string project_dir_name, bool respect_gitignore) {
    if (respect_gitignore) {
        return [project = std::move(project_dir_name)](std::string_view name) {
            return is_build_or_cache_dir(name) || (!project.empty() && name == project);
        };
    }
    return [project = std::move(project_dir_name)](std::string_view name) {
        return name == ".git" || name == ".hg" || name == ".svn" || (!project.empty() && name == project);
    };
}

world::WalkOptions effective_walk_options(const world::WalkOptions& defaults, const WalkSwitches& switches,
                                          const kernel::ToolContext& context) {
    // Clamping comes first and the switches are laid over the result. They are optional, so an
    // explicit false overrides a default of true, while an absent one leaves the default alone.
    world::WalkOptions options = world::clamp_walk_options(defaults);
    if (switches.respect_gitignore) options.respect_gitignore = *switches.respect_gitignore;
    if (switches.include_hidden) options.include_hidden = *switches.include_hidden;
    if (switches.follow_symlinks) options.follow_symlinks = *switches.follow_symlinks;
    options.progress = context.parts;
    return options;
}

bool scan_complete(const world::ScanStats& stats) {
    // Even one skipped entry makes a scan incomplete: 120 visited and 1 skipped, with no limit
    // hit, reads "Scan incomplete: 120 entries visited; 1 unreadable, ...".
    return stats.skipped == 0 && !stats.entry_limit_hit && !stats.timed_out && !stats.match_limit_hit &&
           !stats.byte_limit_hit;
}

std::string scan_summary(const world::ScanStats& stats) {
    std::string out = "Scan ";
    out += scan_complete(stats) ? "completed" : "incomplete";
    out += ": " + std::to_string(stats.visited) + " entries visited; " + std::to_string(stats.skipped) +
           " unreadable, restricted or invalid entries skipped";
    if (stats.entry_limit_hit) out += "; entry limit reached";
    if (stats.timed_out) out += "; time limit reached";
    if (stats.match_limit_hit) out += "; match limit reached";
    if (stats.byte_limit_hit) out += "; result byte limit reached";
    out += ". Narrow the search path if needed.";
    return out;
}

std::string nearest_existing_dir_hint_blocking(const fs::path& root, const fs::path& target) {
    const auto canonical_root = world::detail::canonical_or_none(root);
    if (!canonical_root) return "";
    fs::path at = target.parent_path();
    // The root directory is its own parent, so the second test stops a target with nothing above
    // it.
    if (at.empty() || at == target) return "";
    std::optional<fs::path> candidate;
    // Climbs one parent at a time until a folder resolves. For /w/a/b/c.txt where just /w exists,
    // it tries /w/a/b, then /w/a, then /w. The test on the parent ends the loop at the top of an
    // absolute path, or when a relative one runs out.
    for (;;) {
        candidate = world::detail::canonical_or_none(at);
        if (candidate) break;
        const fs::path up = at.parent_path();
        if (up.empty() || up == at) return "";
        at = up;
    }
    struct stat st {};
    // The folder found may lie above the root or be reached through a link, so its canonical form
    // is compared with the canonical root before anything in it is listed.
    if (!world::detail::starts_with_components(*candidate, *canonical_root) || ::stat(candidate->c_str(), &st) != 0 ||
        !S_ISDIR(st.st_mode))
        return "";
    DIR* handle = ::opendir(candidate->c_str());
    if (!handle) return "";
    std::vector<std::string> dirs;
    std::vector<std::string> others;
    while (const dirent* d = ::readdir(handle)) {
        const std::string name = d->d_name;
        if (name == "." || name == ".." || is_build_or_cache_dir(name)) continue;
        struct stat entry {};
        // stat follows links, so a link to a directory counts as a directory. An entry whose stat
        // fails, such as a dangling link, is listed among the others.
        const bool is_dir = ::stat((*candidate / name).c_str(), &entry) == 0 && S_ISDIR(entry.st_mode);
        (is_dir ? dirs : others).push_back(name);
    }
    ::closedir(handle);
    std::sort(dirs.begin(), dirs.end());
    std::sort(others.begin(), others.end());
    // The slash is added after sorting so that it does not affect the order: "a" stays before
    // "a-b", although "a-b/" would sort before "a/". Directories then precede all other entries.
    for (std::string& dir : dirs) dir += "/";
    dirs.insert(dirs.end(), others.begin(), others.end());
    const std::string shown = display_path(*candidate);
    if (dirs.empty()) return "\nNearest existing directory: " + shown + " (it is empty).";
    std::string items;
    // The cap applies to directories and other entries together: with 43 names, 40 are shown,
    // followed by "(+3 more)".
    const std::size_t kept = std::min(dirs.size(), kHintEntryCap);
    for (std::size_t i = 0; i < kept; ++i) items += (i ? ", " : "") + dirs[i];
    if (dirs.size() > kHintEntryCap) items += ", \xE2\x80\xA6 (+" + std::to_string(dirs.size() - kHintEntryCap) + " more)";
    return "\nNearest existing directory: " + shown + " \xE2\x80\x94 contains: " + items;
}

async::Task<std::string> nearest_existing_dir_hint(fs::path root, fs::path target) {
    // The job takes ownership of both paths because it runs on another thread. Exceptions end as
    // an empty hint, so a failure here does not replace the error the hint was meant to accompany.
    auto job = [root = std::move(root), target = std::move(target)] {
        try {
            return nearest_existing_dir_hint_blocking(root, target);
        } catch (...) {
            return std::string();
        }
    };
    co_return co_await async::spawn_blocking(std::move(job));
}

}  // namespace quorvel::capabilities::tools
