// The project's one gitignore-aware directory walker: depth first, in the order the operating
// system lists entries, honouring .ignore, .gitignore, .git/info/exclude, the global excludes file
// and the ignore files of the base's parent directories up to the repository root.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace quorvel::capabilities::world {

struct WalkerOptions {
    bool include_hidden = false;
    bool ignore_files = true;
    bool follow_links = false;
};

struct WalkEntry {
    std::filesystem::path path;
    std::string_view name;      // the last component; empty for the base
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
