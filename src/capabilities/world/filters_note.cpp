// The active-filters note.
#include "capabilities/world/filters_note.hpp"

#include <nlohmann/json.hpp>

#include "base/json.hpp"

namespace quorvel::capabilities::world {

// Builds one sentence of text from the three walk switches in force and a compact JSON object with
// the broadest values for a retry. The retry values are fixed, not derived from `options`; only
// its path comes from the caller, so the suggested search stays under the same base.
std::string filters_note(const WalkOptions& options, const std::string& display_base) {
    auto flag = [](bool b) { return b ? "true" : "false"; };
    // The ordered variant keeps insertion order, so the path is printed first.
    nlohmann::ordered_json retry;
    retry["path"] = display_base;
    retry["respect_gitignore"] = false;
    retry["include_hidden"] = true;
    retry["follow_symlinks"] = true;
    return std::string("Active filters: respect_gitignore=") + flag(options.respect_gitignore) +
           ", include_hidden=" + flag(options.include_hidden) + ", follow_symlinks=" + flag(options.follow_symlinks) +
           ". An empty filtered search does not prove the file is absent. For a known filename, use read_file "
           "directly. Retry within this same path; when relevant, adjust ignore/hidden/link switches using " +
           json::dump_compact(retry) +
           ". Do not expand to parent directories or entire disks without the user's request. These options do "
           "not bypass permissions.";
}

}  // namespace quorvel::capabilities::world
