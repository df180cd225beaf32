// The bookkeeping of the engine's compaction events: progress keys, the keyed progress list and the
// context accounting that scales the remembered context size by a compaction's outcome.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "coding/runtime/entry_queue.hpp"
#include "coding/runtime/live_event.hpp"
#include "harness/frontend.hpp"

namespace quorvel::coding::runtime {

// The status kinds of compactions nobody keyed by a text: one asked for without a text, and one
// the agent loop started by itself at a context utilization.
inline constexpr ProgressStatus kUnkeyedCompaction{0};
inline constexpr ProgressStatus kAutomaticCompaction{1};

ProgressKey progress_key(const harness::frontend::CompactionOrigin& origin);
// A stopped compaction names only the request text it had.
ProgressKey progress_key(const std::optional<std::string>& request_text);

// The engine operations in flight, oldest first: text-keyed entries queued (unmarked when the
// runtime asked for one, marked once the engine reports it started) and one current status entry.
struct KeyedProgress {
    using Entry = QueueEntry;
    EntryQueue queue;

    // A request handed to the engine.
    void requested(std::string key);
    // The engine reports an operation started: a status replaces the current one; a text key marks
    // the oldest unmarked entry with that key, or is appended marked when there is none.
    void started(const ProgressKey& key);
    // The operation finished or stopped: a status clears the current one; a text key removes the
    // oldest entry with that key, marked or not.
    void settled(const ProgressKey& key);
    // An engine operation is queued or running, so commands that must not overlap one refuse.
    bool busy() const { return !queue.empty() || queue.current.has_value(); }
};

// A status as a kind key, a text as a present text key.
EntryKey entry_key_of(const ProgressKey& key);

// The context size last reported by a usage event or a flagged context accounting.
struct ContextCell {
    bool set = false;
    std::uint64_t value = 0;
};

// g: the context size before (the cell's value, else a quarter of the window value d);
// h: g scaled by e / d (g when d is 0), at most the largest u64 rather than wrapped.
struct ContextFigures {
    std::uint64_t g = 0;
    std::uint64_t h = 0;
    std::uint64_t d = 0;
    std::uint64_t e = 0;
    bool flag = false;
    bool operator==(const ContextFigures&) const = default;
};

// The figures of one context accounting; a set flag stores h in the cell.
ContextFigures account_context(ContextCell& cell, std::uint64_t d, std::uint64_t e, bool flag);

// A `bash_start` or `pwsh_start` call whose job is to report its end: its arguments parse and do
// not set "notify_on_exit" to false.
bool watches_shell_start(std::string_view tool, std::string_view arguments);

}  // namespace quorvel::coding::runtime
