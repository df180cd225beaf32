// The bounded walk: one budget test per walker item, refused entries counted as skipped.
#include "capabilities/world/bounded_walk.hpp"

#include <chrono>
#include <string>

#include "base/utf8.hpp"
#include "capabilities/world/walker.hpp"

namespace quorvel::capabilities::world {

namespace fs = std::filesystem;

// Drives a Walker over the base on the calling thread and hands the files that pass to the sink.
// The filter judges links and directories, while the loop tests the stop conditions, then counts
// the item, so the item that ends the walk is not in `visited`.
ScanStats run_bounded_walk(const BoundedWalk& walk, const WalkFileSink& on_file) {
    ScanStats stats;
    std::uint64_t refused = 0;
    const Clock& clock = walk.clock ? *walk.clock : system_clock();
    WalkerOptions options;
    options.include_hidden = walk.options.include_hidden;
    options.ignore_files = walk.options.respect_gitignore;
    options.follow_links = walk.options.follow_symlinks;
    options.lean_files = true;
    auto filter = [&](const WalkEntry& entry) {
        if (entry.is_link && walk.refused && walk.refused(entry.path, entry.is_link)) {
            ++refused;
            return false;
        }
        // Unlike a refused link, a directory left out by name adds nothing to `skipped`.
        if (entry.is_dir && walk.skip_dir && utf8::is_valid(entry.name) && walk.skip_dir(entry.name)) return false;
        return true;
    };
    Walker walker(walk.base, options, filter);
    const auto start = clock.mono_now();
    WalkItem item;
    while (walker.next(item)) {
        if (walk.keep_going && !walk.keep_going()) break;
        if (walk.cancel.is_cancelled()) break;
        const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(clock.mono_now() - start);
        // Whole seconds, rounded down: a limit of 5 ends the walk from 5.0 s on, and 0 ends it at
        // the first item.
        if (static_cast<std::uint64_t>(elapsed.count()) >= walk.options.timeout_secs) {
            stats.timed_out = true;
            break;
        }
        // With a limit of 2, the third item sets the flag; exactly two items do not.
        if (stats.visited >= walk.options.max_entries) {
            stats.entry_limit_hit = true;
            break;
        }
        ++stats.visited;
        if (item.is_error) {
            ++stats.skipped;
            continue;
        }
        if (item.entry.is_file) {
            // A base that is itself a file (depth 0) bypasses `keep_file`.
            if (item.entry.depth > 0 && walk.options.keep_file && !walk.options.keep_file(item.entry.relative))
                continue;
            // Added to a copy, since adding the running total to `stats` would count earlier
            // refusals again.
            ScanStats so_far = stats;
            so_far.skipped += refused;
            on_file(item.entry.text, so_far, item.entry.is_link || options.follow_links);
        }
    }
    stats.skipped += refused;
    return stats;
}

}  // namespace quorvel::capabilities::world
