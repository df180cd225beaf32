// Scanning one project bucket: each listed name classified as a sidecar, a catalogue source or
// nothing, and every source read into the bucket scan.
#include "capabilities/session/catalog.hpp"

#include <array>
#include <unordered_map>
#include <unordered_set>

#include "base/utf8.hpp"
#include "capabilities/session/catalog_listing.hpp"
#include "capabilities/session/ids.hpp"
#include "capabilities/session/store_error.hpp"

namespace quorvel::capabilities::session {

namespace fs = std::filesystem;

namespace catalog_bucket_detail {

using catalog_detail::EntryType;
using catalog_detail::ListedEntry;

// Tested before the catalogue suffixes in classify: `a.rewind.json` also ends in `.json`, and
// would otherwise be read as a legacy session with the id `a.rewind`.
constexpr std::array<std::string_view, 9> kSidecarSuffixes{".snapshot",   ".jsonl",      ".rewind.txn.json",
                                                           ".rewind.json", ".events",     ".rewind.txn",
                                                           ".rewind",      ".ui",         ".todos"};
constexpr std::array<std::string_view, 5> kPresentationOwners{".meta", ".snapshot", ".jsonl", ".index", ".events"};

bool is_link_or_dir(EntryType type) { return type == EntryType::Directory || type == EntryType::Link; }

// The name must already be known to end with the suffix. With a shorter name the subtraction would
// wrap around and the whole name would come back.
std::string_view strip(std::string_view name, std::string_view suffix) {
    return name.substr(0, name.size() - suffix.size());
}

struct BucketReader {
    std::string bucket;
    fs::path dir;
    BucketScan scan;
    // Every listed name of the bucket, filled before the first classify call, because
    // is_presentation_sidecar looks for sibling files that may come later in the listing.
    std::unordered_set<std::string> names;
    // read_meta's outcome per id: `.meta` and `.index` of one session read the same record once.
    std::unordered_map<std::string, Result<SessionMeta>> metadata_reads;

    void issue(const fs::path& path, std::string message, CatalogIssueKind kind) {
        scan.issues.push_back(CatalogIssue{path, std::move(message), bucket, kind});
    }
    // A store error is shown with its own display text, any other error with its general text; the
    // kind is derived from the same error, so text and kind agree.
    void issue_from(const fs::path& path, const Error& error) {
        const SessionStoreError* store = store_error(error);
        issue(path, store ? store->display() : error.to_string(), catalog_issue_kind(error));
    }

    // False (with the issue) when the id is not a valid session id.
    bool valid_id(const fs::path& path, std::string_view id) {
        auto checked = validate_session_id(id);
        if (!checked) issue_from(path, checked.error());
        return checked.has_value();
    }

    // Records that the id has a sidecar without opening the file. A link or directory becomes an
    // issue and leaves no key behind.
    void sidecar(const ListedEntry& entry, const fs::path& path, std::string_view id) {
        if (is_link_or_dir(entry.type)) {
            issue(path, "native session sidecar is not a regular file", CatalogIssueKind::UnsafeFile);
            return;
        }
        if (!valid_id(path, id)) return;
        // try_emplace keeps the path already there, so `a.events` followed by `a.ui` leaves one
        // entry for `a`, pointing at `a.events`. Which one comes first depends on the listing
        // order.
        scan.sidecars.try_emplace(CatalogKey{bucket, std::string(id)}, path);
    }

    void metadata_source(const ListedEntry& entry, const fs::path& path, std::string_view id) {
        if (is_link_or_dir(entry.type)) {
            issue(path, "catalog source is not a regular file", CatalogIssueKind::UnsafeFile);
            return;
        }
        if (!valid_id(path, id)) return;
        CatalogKey key{bucket, std::string(id)};
        // Inserted before the read, so that an id whose metadata cannot be read is still marked as
        // seen even though it gets no entry in `sources`.
        scan.seen_metadata.insert(key);
        // The "unread" error is a placeholder that lets one lookup both find and create the slot;
        // a fresh slot is overwritten on the next line. Failures are kept too: with `a.meta` and
        // `a.index` over one corrupt record, the record is read once and each path gets its own
        // issue.
        auto [read, fresh] = metadata_reads.try_emplace(std::string(id), Result<SessionMeta>(Error("unread")));
        if (fresh) read->second = read_meta(dir, id);
        if (!read->second) {
            issue_from(path, read->second.error());
            return;
        }
        // operator[] creates the parts or joins those already there, so metadata and legacy halves
        // of one id meet under one key in whichever order they are listed.
        scan.sources[key].metadata = *read->second;
    }

    void legacy_source(const ListedEntry& entry, const fs::path& path, std::string_view id) {
        if (is_link_or_dir(entry.type)) {
            issue(path, "catalog source is not a regular file", CatalogIssueKind::UnsafeFile);
            return;
        }
        if (!valid_id(path, id)) return;
        // Reads the listed path itself, whereas metadata is read by folder and id. No read cache
        // is needed here, since one id has a single `.json` name in a folder.
        auto legacy = read_legacy_catalog_meta(path);
        if (!legacy) {
            issue_from(path, legacy.error());
            return;
        }
        scan.sources[CatalogKey{bucket, std::string(id)}].legacy = std::move(legacy).value();
    }

    // `<x>.ui.json` beside a session file of `<x>` is that session's presentation, not a session.
    bool is_presentation_sidecar(std::string_view name) const {
        // For `a.ui.json` the stem is `a`; if `a.meta` was listed too, the file is a presentation
        // and is skipped. With no such owner it falls through to the legacy reader under the id
        // `a.ui`.
        if (!name.ends_with(".ui.json")) return false;
        const std::string stem(strip(name, ".ui.json"));
        for (std::string_view suffix : kPresentationOwners)
            if (names.contains(stem + std::string(suffix))) return true;
        return false;
    }

    void classify(const ListedEntry& entry) {
        const std::string_view name = entry.name;
        const fs::path path = dir / entry.name;
        // Checked before any suffix, so no id is cut from a name that is not valid UTF-8.
        if (!utf8::is_valid(name)) {
            issue(path, "session filename is not valid UTF-8", CatalogIssueKind::InvalidName);
            return;
        }
        for (std::string_view suffix : kSidecarSuffixes) {
            if (name.ends_with(suffix)) return sidecar(entry, path, strip(name, suffix));
        }
        if (name.ends_with(".meta")) return metadata_source(entry, path, strip(name, ".meta"));
        if (name.ends_with(".index")) return metadata_source(entry, path, strip(name, ".index"));
        if (name.ends_with(".images.json") || name.ends_with(".todos.json")) return;
        if (name.ends_with(".json") && !is_presentation_sidecar(name)) legacy_source(entry, path, strip(name, ".json"));
    }
};

}  // namespace catalog_bucket_detail

BucketScan scan_project_bucket(std::string_view bucket, const fs::path& dir) {
    catalog_bucket_detail::BucketReader reader{std::string(bucket), dir, {}, {}, {}};
    // Stats are left out because classification needs just the name and the entry type. A bucket
    // folder that is itself a link is refused, not followed.
    auto listing = catalog_detail::list_directory(dir, /*no_follow=*/true, /*with_stats=*/false);
    if (!listing) {
        // A bucket that cannot be listed yields a scan holding this one issue, so the failure is
        // reported as data and not as an error to the caller.
        reader.issue(dir, IoFailure::from_error(listing.error()).display(), CatalogIssueKind::Io);
        return std::move(reader.scan);
    }
    for (const std::string& error : listing->errors) reader.issue(dir, error, CatalogIssueKind::Io);
    // Two passes over the entries: the name set has to be complete before any entry is classified.
    for (const auto& entry : listing->entries) reader.names.insert(entry.name);
    for (const auto& entry : listing->entries) reader.classify(entry);
    // A member of a local object is not moved implicitly on return, so without the explicit move
    // the maps and issues would be copied.
    return std::move(reader.scan);
}

}  // namespace quorvel::capabilities::session
