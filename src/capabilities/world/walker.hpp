// The project's one gitignore-aware directory walker: depth first, in the order the operating
// system lists entries, honouring .ignore, .gitignore, .git/info/exclude, the global excludes file
// and the ignore files of the base's parent directories up to the repository root.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::capabilities::world {

struct WalkerOptions {
    bool include_hidden = false;
    // Off reads no ignore file at all; on, the switches below choose which.
    bool ignore_files = true;
    bool follow_links = false;
    bool dot_ignore = true;   // .ignore files
    bool git_ignore = true;   // .gitignore files
    bool git_exclude = true;  // the repository's info/exclude
    bool git_global = true;   // the user's global excludes file
    bool parents = true;      // the ignore files of the base's parent directories
    // Git's rules only below a repository root; off, they hold everywhere.
    bool require_git = true;
    std::optional<std::size_t> max_depth;    // 0 yields the base alone
    std::optional<std::size_t> max_entries;  // items yielded, errors included
    // Regular files that are not links come without `path` (their bytes are in `text`): a walk
    // that keeps few of the files it visits then builds path objects only for those.
    bool lean_files = false;
};

struct WalkEntry {
    std::filesystem::path path;  // empty for a lean file
    std::string_view text;       // the path's bytes; valid until the walker's next item
    std::string_view relative;   // the path below the base, "" for the base; valid as `text`
    std::string_view name;       // the last component; empty for the base
    std::size_t depth = 0;      // 0 for the base
    bool is_dir = false;        // a directory, or a followed link to one
    bool is_link = false;
    bool is_file = false;       // a regular file, or a link to one
};

// An entry, or an error (unreadable directory, broken entry, link loop) when `error` is set.
struct WalkItem {
    WalkEntry entry;
    bool is_error = false;
    std::string error;
};

// Called for every entry below the base that the ignore rules keep; false leaves it out
// (a directory left out is not descended into).
using EntryFilter = std::function<bool(const WalkEntry&)>;

// The names that mark a repository root: ".git" and ".jj".
bool holds_repository_marker(const std::filesystem::path& dir);
// `dir` or the nearest of its ancestors that holds a repository marker.
std::optional<std::filesystem::path> find_repository_marker(const std::filesystem::path& dir);

class Walker {
public:
    Walker(std::filesystem::path base, WalkerOptions options, EntryFilter filter = {});
    Walker(Walker&&) noexcept;
    ~Walker();

    // The next item; false once the walk is over.
    bool next(WalkItem& item);

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace quorvel::capabilities::world
