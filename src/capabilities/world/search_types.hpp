// What a content search is asked for and what it answers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/async/cancel.hpp"
#include "capabilities/world/walk_options.hpp"

namespace quorvel::capabilities::world {

inline constexpr std::size_t kSearchLineCut = 4000;
inline constexpr std::size_t kSearchByteBudget = 1'048'576;
inline constexpr std::size_t kSearchItemOverhead = 72;

// Answers true for a file the search must skip.
using FileSkip = std::function<bool(const std::filesystem::path&)>;

struct SearchRequest {
    std::string pattern;
    WalkOptions walk;
    DirSkip skip_dir;
    FileSkip skip_file;
    async::CancelToken cancel;
    std::size_t context = 0;
    std::size_t match_cap = 100;
    bool case_insensitive = false;
};

enum class SearchItemKind { Match, Context, Separator };

struct SearchItem {
    SearchItemKind kind = SearchItemKind::Match;
    std::uint64_t line = 0;  // 1-based; 0 for a separator
    std::filesystem::path path;
    std::string text;

    bool operator==(const SearchItem&) const = default;
};

struct SearchResult {
    std::vector<SearchItem> items;
    ScanStats stats;
    std::uint64_t matches = 0;
    std::uint64_t files_searched = 0;
};

}  // namespace quorvel::capabilities::world
