// Session queries and list lines.
#include "capabilities/session/session_lookup.hpp"

#include "base/utf8.hpp"
#include "capabilities/session/store_error.hpp"
#include "capabilities/session/transcript_time.hpp"
#include "config/unicode_case.hpp"

namespace quorvel::capabilities::session {

namespace session_lookup_detail {

// Turns a typed query into one catalog entry and formats session list lines. A query first passes
// the empty, length and character checks and is then matched against ids, exact before prefix. The
// character check decodes UTF-8 and refuses control characters (0 to 31 and 127 to 159) and
// characters reserved in file names. List lines are filtered by title instead of id.
bool reserved_in_query(char32_t c) {
    if (c <= 31 || (c >= 127 && c <= 159)) return true;
    switch (c) {
        case U'/': case U'\\': case U'"': case U'*': case U':': case U'<': case U'>': case U'?': case U'|':
            return true;
        default:
            return false;
    }
}

// A lone dot or double dot is refused as a whole, while dots inside a longer query pass. Invalid
// UTF-8 is stepped over, not refused.
bool query_has_reserved(std::string_view query) {
    if (query == "." || query == "..") return true;
    for (std::string_view rest = query; !rest.empty();) {
        const utf8::Decoded step = utf8::decode(rest);
        if (step.valid && reserved_in_query(step.scalar)) return true;
        rest.remove_prefix(step.length);
    }
    return false;
}

}  // namespace session_lookup_detail

Result<std::optional<CatalogEntry>> resolve_session_query(const std::vector<CatalogEntry>& entries,
                                                          std::string_view query) {
    const std::string id(query);
    if (query.empty()) return invalid_id(id, "query must not be empty");
    if (query.size() > kSessionQueryMaxBytes) return invalid_id(id, "query exceeds the maximum byte length");
    if (session_lookup_detail::query_has_reserved(query))
        return invalid_id(id, "query contains a path separator or filesystem-reserved character");

    std::vector<const CatalogEntry*> found;
    for (const CatalogEntry& entry : entries)
        if (entry.id == query) found.push_back(&entry);
    // Prefixes are tried only without an exact match: for ids ab and abc the query ab finds the
    // first alone, while a finds both and is ambiguous.
    if (found.empty())
        for (const CatalogEntry& entry : entries)
            if (entry.id.starts_with(query)) found.push_back(&entry);

    if (found.empty()) return std::optional<CatalogEntry>();
    if (found.size() == 1) return std::optional<CatalogEntry>(*found.front());
    store_err::AmbiguousId ambiguous{id, {}};
    // One id can also match exactly in several entries; the bucket is listed to tell those apart.
    for (const CatalogEntry* entry : found) ambiguous.matches.push_back({entry->id, entry->project_bucket});
    return into_io_error(std::move(ambiguous));
}

std::vector<std::string> session_list_line(const std::vector<SessionMeta>& entries,
                                           const std::optional<std::string>& query, std::uint64_t limit) {
    std::vector<std::string> lines;
    for (const SessionMeta& meta : entries) {
        // Only lines actually added count towards the limit, so filtered entries use none of it,
        // and a limit of 0 gives no lines.
        if (lines.size() >= limit) break;
        if (query && config::unicode_lower(meta.name).find(*query) == std::string::npos) continue;
        lines.push_back("  • " + meta.name + "  ·  " + local_minutes(meta.updated_at).value_or("?") + "  ·  " +
                        std::to_string(meta.turn_count) + " turns  ·  id " + meta.id);
    }
    return lines;
}

}  // namespace quorvel::capabilities::session
