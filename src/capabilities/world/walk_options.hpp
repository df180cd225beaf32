// The settings and the outcome counters of one bounded directory walk.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

namespace quorvel::kernel {
class ToolCallParts;
}

namespace quorvel::capabilities::world {

inline constexpr std::uint64_t kDefaultWalkTimeoutSecs = 30;
inline constexpr std::uint64_t kMaxWalkTimeoutSecs = 300;
inline constexpr std::uint64_t kDefaultWalkMaxEntries = 100'000;
inline constexpr std::uint64_t kMaxWalkEntries = 1'000'000;

struct WalkOptions {
    // The calling tool's progress sink, carried for the caller; the walk never uses it.
    std::shared_ptr<kernel::ToolCallParts> progress;
    std::uint64_t timeout_secs = kDefaultWalkTimeoutSecs;
    std::uint64_t max_entries = kDefaultWalkMaxEntries;
    bool respect_gitignore = true;
    bool include_hidden = false;
    bool follow_symlinks = false;
    // When set, only the files below the base whose path under it ("/" separators, raw bytes) it
    // accepts are handed on; the others still count as visited, but no path is built for them.
    std::function<bool(std::string_view relative)> keep_file;
};

// Both budgets brought into their bounds (0 becomes 1; the maxima above cap them).
WalkOptions clamp_walk_options(WalkOptions options);

struct ScanStats {
    std::uint64_t visited = 0;
    std::uint64_t skipped = 0;
    bool entry_limit_hit = false;
    bool match_limit_hit = false;
    bool byte_limit_hit = false;
    bool timed_out = false;

    bool operator==(const ScanStats&) const = default;
};

// Answers true for a directory name the walk must not descend into.
using DirSkip = std::function<bool(std::string_view name)>;

}  // namespace quorvel::capabilities::world
