// Listing lines of memory entries and the per-scope listing of the memory command.
#include "capabilities/memory/listing.hpp"

#include "i18n/lookup.hpp"

namespace quorvel::capabilities::memory {

// Formats entries as listing text and lists memory scopes one call at a time. The caller keeps the
// span and calls list_scope until it returns nothing; each call consumes the scopes it passes.
// Entries are loaded, filtered into the kept list, then shown either as formatted lines or as the
// raw file. A read failure becomes the listing's text, so later scopes can still be listed.
std::string format_entry_line(const MemoryEntry& entry) {
    auto or_text = [](const std::optional<std::string>& value, std::string_view missing) {
        return value ? *value : std::string(missing);
    };
    return "- " + entry.content + "\n  ID: " + entry.id + " \u00b7 status=" + std::string(status_name(entry.status)) +
           " \u00b7 pinned=" + (entry.pinned ? "true" : "false") + " \u00b7 topic=" + or_text(entry.topic, "\u2014") +
           " \u00b7 source=" + or_text(entry.source, "\u2014") + " \u00b7 created_at=" +
           or_text(entry.created_at, "unknown") + " \u00b7 updated_at=" + or_text(entry.updated_at, "unknown") +
           " \u00b7 expires_at=" + or_text(entry.expires_at, "none") + "\n";
}

bool ListFilters::passes(const MemoryEntry& entry, Instant now) const {
    return matches_topic_status(entry, topic, status) && matches_expiry_filter(entry, now, expired, expiring_within_days);
}

std::optional<ScopeListing> list_scope(std::span<const NamedScope>& scopes, const std::optional<std::string>& only,
                                       const ListFilters& filters, Instant now) {
    while (!scopes.empty()) {
        const NamedScope scope = scopes.front();
        // Advances before the name check and the reads, so a skipped or failing scope is not
        // visited again.
        scopes = scopes.subspan(1);
        if (only && *only != scope.name) continue;
        ScopeListing listing{scope.name, scope.file.path, {}, 0, {}};
        auto read_failed = [](const Error& error) {
            return i18n::tr_text(i18n::TextMsg(i18n::TextMsgId::ReadFailed, {error.to_string()})).into_string();
        };
        auto entries = load_entries(scope.file);
        if (!entries) {
            listing.text = read_failed(entries.error());
            return listing;
        }
        // Counted before filtering, because kept entries are moved out of the loaded list just
        // below.
        listing.total = entries->size();
        for (MemoryEntry& entry : *entries)
            if (filters.passes(entry, now)) listing.kept.push_back(std::move(entry));
        // Without a filter the file is read a second time and shown whole, including prose that is
        // no entry; kept still holds the parsed entries.
        if (filters.any()) {
            for (const MemoryEntry& entry : listing.kept) listing.text += format_entry_line(entry);
        } else if (auto whole = read_limited(scope.file)) {
            listing.text = std::move(*whole);
        } else {
            listing.text = read_failed(whole.error());
        }
        return listing;
    }
    return std::nullopt;
}

}  // namespace quorvel::capabilities::memory
