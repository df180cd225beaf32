// What the search tools share around a walk: skip predicates, effective options, the scan
// summary and the nearest-existing-directory hint.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/async/task.hpp"
#include "capabilities/world/walk_options.hpp"

namespace quorvel::kernel {
struct ToolContext;
}

namespace quorvel::capabilities::tools {

inline constexpr std::size_t kHintEntryCap = 40;

// The three switches a call may give; absent keeps the tool's default.
struct WalkSwitches {
    std::optional<bool> respect_gitignore;
    std::optional<bool> include_hidden;
    std::optional<bool> follow_symlinks;
};

// One of the twenty build and cache directory names, a ".venv-" name, or "appdata" in any case.
bool is_build_or_cache_dir(std::string_view name);

// With ignore rules on: build and cache names and the project directory; off: only version
// control metadata and the project directory.
world::DirSkip skip_dir_predicate(std::string project_dir_name, bool respect_gitignore);

// The tool's defaults with clamped budgets, the call's switches and its progress sink.
world::WalkOptions effective_walk_options(const world::WalkOptions& defaults, const WalkSwitches& switches,
                                          const kernel::ToolContext& context);

// No limit reached and nothing skipped.
bool scan_complete(const world::ScanStats& stats);

// "Scan completed: N entries visited; ..." or "Scan incomplete: ..." with the limit suffixes.
std::string scan_summary(const world::ScanStats& stats);

// "\nNearest existing directory: ..." for a missing `target`, or "" (blocking).
std::string nearest_existing_dir_hint_blocking(const std::filesystem::path& root, const std::filesystem::path& target);
// The same on a blocking thread.
async::Task<std::string> nearest_existing_dir_hint(std::filesystem::path root, std::filesystem::path target);

}  // namespace quorvel::capabilities::tools
