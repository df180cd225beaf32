// Directory listings for the session catalogue: names with their entry types, and the size and
// modification time a listing gives, links never followed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace quorvel::capabilities::session::catalog_detail {

enum class EntryType : std::uint8_t { Directory, Link, Regular, Other };

struct ListedEntry {
    std::string name;
    EntryType type = EntryType::Other;
    std::uint64_t size = 0;       // only when listed with stats
    std::int64_t mtime_ns = 0;    // only when listed with stats; 0 before the epoch
};

struct Listing {
    std::vector<ListedEntry> entries;
    // Texts of failures met while listing single entries (an entry that vanished is no failure).
    std::vector<std::string> errors;
};

// Lists `dir` without following a link in its place when `no_follow`. `with_stats` also takes
// each non-directory entry's size and modification time; otherwise types come from the listing
// and an entry is examined only when the listing does not say. The error carries the failure's
// operating-system code.
Result<Listing> list_directory(const std::filesystem::path& dir, bool no_follow, bool with_stats);

}  // namespace quorvel::capabilities::session::catalog_detail
