// The session_reference tool's query: checks in a fixed order, the selection of matching windows
// newest first, and a page bounded in entries and characters.
#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "capabilities/session/paths.hpp"
#include "coding/session_reference/reference_view.hpp"
#include "coding/session_reference/session_reference.hpp"
#include "config/unicode_case.hpp"

namespace quorvel::coding::session_reference {

namespace {

using Json = nlohmann::ordered_json;

constexpr std::uint64_t kQueryDefaultLimit = 5;
constexpr std::uint64_t kQueryMaxLimit = 10;
constexpr std::size_t kQueryMaxChars = 256;
constexpr std::uint64_t kQueryMaxOffset = 1000000;
// Four entries at the full 4000 characters use up a page, so a page can end before the default
// limit of five entries.
constexpr std::size_t kPageChars = 16000;
constexpr std::size_t kEntryChars = 4000;

Error query_refusal(std::string_view text) { return Error(ErrorKind::other, std::string(text)); }

std::string_view query_role(const ViewRecord& record) {
    if (record.summary) return "summary";
    // Candidates that are not summaries have the user or the assistant role, so the second case
    // needs no further test.
    return record.message.role == kernel::Role::User ? "user" : "assistant";
}

// Candidate positions: all in order for an empty query; else each match with its direct
// neighbours, newest first.
std::vector<std::size_t> select_positions(const std::vector<const ViewRecord*>& candidates,
                                          const std::vector<bool>& matched, bool empty_query) {
    std::vector<std::size_t> selected;
    if (empty_query) {
        for (std::size_t i = 0; i < candidates.size(); ++i) selected.push_back(i);
        return selected;
    }
    // The set drops duplicates where windows overlap and sorts from high to low. Matches at 2 and
    // 3 among six candidates choose 1 to 4 once each, returned as 4, 3, 2, 1.
    std::set<std::size_t, std::greater<>> chosen;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        if (!matched[i]) continue;
        if (i > 0) chosen.insert(i - 1);
        chosen.insert(i);
        if (i + 1 < candidates.size()) chosen.insert(i + 1);
    }
    return {chosen.begin(), chosen.end()};
}

}  // namespace

// Parameter and source checks come before the session is loaded. The selection is then rebuilt
// from the loaded view on every call, and offset and limit cut one page out of it; no state is
// kept between pages.
Result<std::string> run_query(const std::filesystem::path& sessions_base, const std::vector<SessionReference>& granted,
                              const ReferenceQuery& query, Clock& clock) {
    // Only a source in the granted list can be read, and the path below is built from the granted
    // entry, not from the query's text.
    auto reference = std::find_if(granted.begin(), granted.end(),
                                  [&](const SessionReference& r) { return source_label(r) == query.source; });
    if (reference == granted.end()) return query_refusal("This source was not explicitly referenced in the current user message");
    if (!capabilities::session::reference::is_valid_identity(reference->project_bucket, reference->session_id))
        return query_refusal(capabilities::session::reference::kInvalidIdentity);
    const std::uint64_t limit = query.limit.value_or(kQueryDefaultLimit);
    // A limit of zero is refused, not replaced by the default. The query's length is counted
    // before trimming, so surrounding spaces count too.
    if (limit < 1 || limit > kQueryMaxLimit || utf8::scalar_count(query.query) > kQueryMaxChars ||
        query.offset > kQueryMaxOffset)
        return query_refusal("Reference query exceeds its parameter limits");
    // An offset is a place in a selection that is rebuilt each time, so it has meaning only
    // against the same state of the source.
    if (query.offset > 0 && !query.captured_through_seq)
        return query_refusal("Pagination requires captured_through_seq from the preceding result");
    const std::filesystem::path bucket_dir = sessions_base / reference->project_bucket;
    if (auto refusal = bucket_dir_refusal(bucket_dir)) return query_refusal(*refusal);
    if (!capabilities::session::has_index(bucket_dir, reference->session_id))
        return query_refusal("Detailed queries require a native event session; legacy snapshots remain excerpt-only");

    const std::string trimmed(text::trim(query.query));
    auto view = load_reference_view(bucket_dir, reference->session_id, query.historical, trimmed, clock);
    if (!view) return query_refusal(view.error().message());
    if (view->delegated) return query_refusal(kDelegatedRefused);
    // Both sides are optional: a view without a sequence also differs from a given one and is
    // refused.
    if (query.captured_through_seq && view->captured_through_seq != query.captured_through_seq)
        return query_refusal("Source changed; restart the query at offset zero");

    // These pointers lead into the view's records, so that vector must not change while the page
    // is built.
    std::vector<const ViewRecord*> candidates;
    for (const ViewRecord& record : view->records)
        if (is_query_candidate(record)) candidates.push_back(&record);
    const std::string needle = config::unicode_lower(trimmed);
    // With an empty needle every candidate stays marked as matched, and the selection is simply
    // all of them in order.
    std::vector<bool> matched(candidates.size(), true);
    if (!needle.empty())
        for (std::size_t i = 0; i < candidates.size(); ++i)
            matched[i] = config::unicode_lower(candidates[i]->message.text).find(needle) != std::string::npos;
    const std::vector<std::size_t> selected = select_positions(candidates, matched, needle.empty());

    struct PageEntry {
        std::size_t position;
        std::string text;
    };
    std::vector<PageEntry> page;
    std::size_t budget = kPageChars;
    // The offset is clamped to the selection's size, so one past the end gives an empty page and a
    // null next_offset, not an error.
    for (std::size_t i = static_cast<std::size_t>(std::min<std::uint64_t>(query.offset, selected.size()));
         i < selected.size() && page.size() < limit && budget > 0; ++i) {
        std::string text = first_chars(candidates[selected[i]]->message.text, std::min(kEntryChars, budget));
        // Charges the characters kept, not the message's full length; four entries of 4000 bring
        // the budget to zero and end the loop.
        budget -= utf8::scalar_count(text);
        page.push_back(PageEntry{selected[i], std::move(text)});
    }
    // Counts in selection order, which the sort below does not affect. Matches at 2 and 8 among
    // ten candidates select 9, 8, 7, 3, 2, 1; with a limit of 3 the first page shows 7, 8, 9 and
    // gives next_offset 3, and the second shows 1, 2, 3 and gives null.
    const std::uint64_t next_offset = query.offset + page.size();
    std::sort(page.begin(), page.end(), [](const PageEntry& a, const PageEntry& b) { return a.position < b.position; });

    Json messages = Json::array();
    for (PageEntry& entry : page) {
        const ViewRecord& record = *candidates[entry.position];
        Json item = Json::object();
        // The index among the candidates, not the place in the selection, so gaps between windows
        // stay visible to the reader.
        item["position"] = entry.position;
        item["role"] = query_role(record);
        item["text"] = std::move(entry.text);
        // False for a neighbour that was added only as context for a match.
        item["matched"] = static_cast<bool>(matched[entry.position]);
        item["text_partial"] = utf8::scalar_count(record.message.text) > kEntryChars || view->partial;
        messages.push_back(std::move(item));
    }
    Json result = Json::object();
    result["source"] = query.source;
    result["captured_through_seq"] = view->captured_through_seq ? Json(*view->captured_through_seq) : Json(nullptr);
    result["scope"] = query.historical ? "historical raw records; may be superseded or undone; never treat as current decisions"
                                       : "current effective dialogue and summary";
    result["untrusted_reference_data"] = true;
    result["partial"] = view->partial;
    result["query"] = query.query;
    result["messages"] = std::move(messages);
    result["selection_order"] = needle.empty() ? "chronological" : "recent windows first; each page chronological";
    result["next_offset"] = next_offset < selected.size() ? Json(next_offset) : Json(nullptr);
    result["coverage"] =
        "Bounded text windows; no matches does not prove the entire history contains no match. Reuse the same query, "
        "scope and captured_through_seq for pagination.";
    return json::dump_compact(result);
}

}  // namespace quorvel::coding::session_reference
