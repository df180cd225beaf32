// The bounded walk behind World::walk and World::search: budgets, skip lists, fence filter and
// the scan counters.
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>

#include "base/async/cancel.hpp"
#include "base/clock.hpp"
#include "capabilities/world/walk_options.hpp"

namespace quorvel::capabilities::world {

struct BoundedWalk {
    std::filesystem::path base;
    DirSkip skip_dir;
    async::CancelToken cancel;
    WalkOptions options;  // clamped by the caller
    // True when the world's fence refuses a link (only a link can lead out of a directory that
    // was admitted); unset means nothing is fenced.
    std::function<bool(const std::filesystem::path&, bool is_link)> refused;
    const Clock* clock = nullptr;  // the system clock when unset
    // Asked before each walker item; false ends the walk (a content search's caps).
    std::function<bool()> keep_going;
};

// Walks and hands every regular file's path to `on_file` in walk order (the text is valid for the
// call only: a sink builds a path object, if it needs one, where it suits it), with the counters as
// they stand once it is counted (refused entries included) and whether a link may lead to it (it is
// one, or links are followed); returns the final counters.
using WalkFileSink = std::function<void(std::string_view path, const ScanStats& so_far, bool linked)>;
ScanStats run_bounded_walk(const BoundedWalk& walk, const WalkFileSink& on_file);

}  // namespace quorvel::capabilities::world
