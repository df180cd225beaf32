// Task-specification candidates: the visible user messages of a log, one JSON entry each.
#include "harness/spec_candidates.hpp"

#include <nlohmann/json.hpp>

#include "base/utf8.hpp"

namespace quorvel::harness::spec {

// Walks the log once, in order, and hands each user message that passes the filters to `take` as
// soon as its JSON entry is built, so nothing is collected here. An empty `visible` hides nothing.
void candidate_entries(std::span<const LogRecord> events, const VisibleTest& visible,
                       std::optional<std::uint64_t> before, const std::set<std::uint64_t>& pinned,
                       const std::function<bool(nlohmann::ordered_json entry)>& take) {
    for (const LogRecord& record : events) {
        const auto* user = std::get_if<kernel::session::ev::UserMessage>(&record.event);
        if (!user || (visible && !visible(record))) continue;
        // The bound is exclusive: with `before` at 10, seq 9 is offered and seq 10 is not.
        if (before && record.seq >= *before) continue;
        nlohmann::ordered_json entry;
        entry["seq"] = record.seq;
        entry["turn"] = user->turn;
        entry["at"] = record.at;
        entry["bytes"] = user->text.size();
        entry["preview"] = std::string(utf8::truncate_scalars(user->text, kPreviewChars));
        entry["pinned"] = pinned.contains(record.seq);
        if (!take(std::move(entry))) return;
    }
}

}  // namespace quorvel::harness::spec
