// Progress keys of compactions, the keyed progress list and the context accounting arithmetic.
#include "coding/runtime/event_dispatch_accounting.hpp"

#include <algorithm>
#include <limits>

#include <nlohmann/json.hpp>

#include "base/json.hpp"

namespace quorvel::coding::runtime {

ProgressKey progress_key(const harness::frontend::CompactionOrigin& origin) {
    if (const auto* text = std::get_if<std::optional<std::string>>(&origin)) return progress_key(*text);
    return kAutomaticCompaction;
}

ProgressKey progress_key(const std::optional<std::string>& request_text) {
    if (request_text) return *request_text;
    return kUnkeyedCompaction;
}

void KeyedProgress::requested(std::string key) { queue.push_back(Entry{std::move(key), false}); }

void KeyedProgress::started(const ProgressKey& key) {
    if (const auto* status = std::get_if<ProgressStatus>(&key)) {
        current = *status;
        return;
    }
    auto unmarked = std::find_if(queue.begin(), queue.end(),
                                 [&](const Entry& entry) { return !entry.marked && entry.key == key; });
    if (unmarked != queue.end()) unmarked->marked = true;
    else queue.push_back(Entry{key, true});
}

void KeyedProgress::settled(const ProgressKey& key) {
    if (std::holds_alternative<ProgressStatus>(key)) {
        current.reset();
        return;
    }
    auto found = std::find_if(queue.begin(), queue.end(), [&](const Entry& entry) { return entry.key == key; });
    if (found != queue.end()) queue.erase(found);
}

ContextFigures account_context(ContextCell& cell, std::uint64_t d, std::uint64_t e, bool flag) {
    ContextFigures figures;
    figures.d = d;
    figures.e = e;
    figures.flag = flag;
    figures.g = cell.set && cell.value != 0 ? cell.value : d / 4;
    if (d == 0) {
        figures.h = figures.g;
    } else {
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
    return notify == parsed->end() || !(notify->is_boolean() && !notify->get<bool>());
}

}  // namespace quorvel::coding::runtime
