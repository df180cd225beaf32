// Progress keys of compactions, the keyed progress list and the context accounting arithmetic.
#include "coding/runtime/event_dispatch_accounting.hpp"

#include <algorithm>
#include <limits>

#include <nlohmann/json.hpp>

#include "base/json.hpp"

namespace quorvel::coding::runtime {

// Turns the origin of a compaction into a key, tracks engine operations under such keys and works
// out context sizes. A text key is queued by requested, marked by started and removed by settled,
// while a status key only uses the single current slot. The context figures build on each other
// through the cell: a flagged accounting leaves its result there as the starting size of the next.
ProgressKey progress_key(const harness::frontend::CompactionOrigin& origin) {
    if (const auto* text = std::get_if<std::optional<std::string>>(&origin)) return progress_key(*text);
    return kAutomaticCompaction;
}

ProgressKey progress_key(const std::optional<std::string>& request_text) {
    if (request_text) return *request_text;
    return kUnkeyedCompaction;
}

EntryKey entry_key_of(const ProgressKey& key) {
    if (const auto* status = std::get_if<ProgressStatus>(&key)) return EntryKey::kind(status->kind);
    return EntryKey::text(std::get<std::string>(key));
}

void KeyedProgress::requested(std::string key) { queue.push_back(Entry{EntryKey::text(std::move(key)), false}); }

void KeyedProgress::started(const ProgressKey& key) {
    EntryKey entry_key = entry_key_of(key);
    if (!entry_key.is_text()) {
        queue.current = std::move(entry_key);
        return;
    }
    // An operation that starts without a queued request still gets an entry, so busy() counts it
    // and settled() can remove it.
    if (Entry* unmarked = queue.find_unmarked(entry_key)) unmarked->marked = true;
    else queue.push_back(Entry{std::move(entry_key), true});
}

void KeyedProgress::settled(const ProgressKey& key) { queue.remove_key(entry_key_of(key)); }

ContextFigures account_context(ContextCell& cell, std::uint64_t d, std::uint64_t e, bool flag) {
    ContextFigures figures;
    figures.d = d;
    figures.e = e;
    figures.flag = flag;
    figures.g = cell.set && cell.value != 0 ? cell.value : d / 4;
    if (d == 0) {
        figures.h = figures.g;
    } else {
        // Multiplying in 128 bits before dividing keeps precision without wrapping: an unset cell
        // with d 1000 and e 500 gives g 250 and h 125.
        const unsigned __int128 scaled = static_cast<unsigned __int128>(e) * figures.g / d;
        constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
        figures.h = scaled > kMax ? kMax : static_cast<std::uint64_t>(scaled);
    }
    if (flag) cell = ContextCell{true, figures.h};
    return figures;
}

bool watches_shell_start(std::string_view tool, std::string_view arguments) {
    if (tool != "bash_start" && tool != "pwsh_start") return false;
    Result<nlohmann::ordered_json> parsed = json::parse(arguments);
    if (!parsed) return false;
    if (!parsed->is_object()) return true;
    auto notify = parsed->find("notify_on_exit");
    // Only the boolean false opts out; a missing key, null or the string "false" still counts as
    // watching.
    return notify == parsed->end() || !(notify->is_boolean() && !notify->get<bool>());
}

}  // namespace quorvel::coding::runtime
