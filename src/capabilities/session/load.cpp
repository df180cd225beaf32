// Loading and committing a session's conversation.
#include "capabilities/session/load.hpp"

#include <algorithm>
#include <vector>

#include "capabilities/session/commit.hpp"
#include "capabilities/session/event_log.hpp"
#include "capabilities/session/files.hpp"
#include "capabilities/session/paths.hpp"
#include "capabilities/session/snapshot_limits.hpp"
#include "capabilities/session/store_error.hpp"

namespace quorvel::capabilities::session {

namespace fs = std::filesystem;

// Metadata is read first, so a session of a newer format or another owner is refused before its
// conversation is touched. The limit applies to the conversation and the presentation separately,
// not to their sum.
Result<LoadedSession> load_session(const fs::path& dir, std::string_view id, std::uint64_t limit) {
    SessionMeta meta = QV_TRY(read_meta(dir, id));
    if (meta.format_version > kNativeFormatVersion)
        return future_schema("session events", meta.format_version, kNativeFormatVersion);
    if (meta.owner != StorageOwner::Native) return ownership_conflict(std::string(id), meta.owner, "load native session");
    kernel::SessionSnapshot snapshot = QV_TRY(load_snapshot_upto(dir, id, limit));
    auto presentation = load_presentation_upto(dir, id, limit);
    if (!presentation) {
        // A missing presentation is accepted, as an empty one, only for a session with an event
        // index. Without an index it is an error, and so is any other failure to read it.
        if (presentation.error().kind() != ErrorKind::not_found || !has_index(dir, id)) return presentation.error();
        presentation = PresentationFile{};
    }
    return LoadedSession{std::move(meta), std::move(snapshot), std::move(presentation).value()};
}

Result<kernel::SessionSnapshot> load_snapshot_upto(const fs::path& dir, std::string_view id, std::uint64_t limit) {
    // The index decides which storage is read. When it exists the history is rebuilt from the
    // event log and the snapshot file is not consulted, even if one is present.
    if (has_index(dir, id)) return snapshot_from_events(dir, id, limit);
    const fs::path path = QV_TRY(snapshot_path(dir, id));
    // The caller's limit can only tighten the snapshot's own cap, never raise it.
    const std::string bytes = QV_TRY(read_file_limited(path, "snapshot", std::min(limit, kSnapshotLimit)));
    kernel::SessionSnapshot snapshot = QV_TRY(decode_snapshot(bytes));
    QV_TRY(validate_snapshot(snapshot));
    return snapshot;
}

Result<kernel::SessionSnapshot> load_snapshot(const fs::path& dir, std::string_view id) {
    // Passing no limit still leaves the caps in force, since both the event log and the snapshot
    // path take the smaller of the two values.
    return load_snapshot_upto(dir, id, kNoByteLimit);
}

Result<kernel::SessionSnapshot> snapshot_from_events(const fs::path& dir, std::string_view id, std::uint64_t limit) {
    EventLog log = QV_TRY(read_event_log(dir, id, std::min(limit, kEventLogLimit), /*header_only=*/false));
    return history_from_records(log.records);
}

Result<kernel::SessionSnapshot> snapshot_from_events_default(const fs::path& dir, std::string_view id) {
    return snapshot_from_events(dir, id, kEventLogLimit);
}

Result<PresentationFile> load_presentation(const fs::path& dir, std::string_view id) {
    return load_presentation_upto(dir, id, kPresentationLimit);
}

Result<std::optional<StoredMeta>> read_meta_opt(const fs::path& dir, std::string_view id) {
    auto stored = read_meta_for_update(dir, id);
    if (!stored) {
        // Only absence becomes an empty optional, so a caller can tell a session with no metadata
        // yet from one whose metadata could not be read.
        if (stored.error().kind() == ErrorKind::not_found) return std::optional<StoredMeta>();
        return stored.error();
    }
    return std::optional<StoredMeta>(std::move(stored).value());
}

bool metas_differ(const SessionMeta& a, const SessionMeta& b) { return !(a == b); }

// Works out which of the snapshot, presentation and metadata differ from what is stored and passes
// just those to one `commit_files` call. Both sidecars are validated before any entry is built, so
// an invalid one stops the commit with nothing written.
Result<void> commit_snapshot_and_presentation(const fs::path& dir, std::string_view id, ConversationCommit commit) {
    // The new snapshot wins over the stored one, so the check covers the state the session will
    // have after the commit. With neither, the commit fails as not found; the presentation below
    // follows the same rule.
    const StoredSnapshot* snapshot = commit.snapshot ? &*commit.snapshot
                                     : commit.stored_snapshot ? &*commit.stored_snapshot
                                                              : nullptr;
    if (!snapshot) return into_io_error(store_err::NotFound{QV_TRY(snapshot_path(dir, id))});
    QV_TRY(validate_snapshot(snapshot->snapshot));
    const StoredPresentation* presentation = commit.presentation ? &*commit.presentation
                                             : commit.stored_presentation ? &*commit.stored_presentation
                                                                          : nullptr;
    if (!presentation) return into_io_error(store_err::NotFound{QV_TRY(ui_path(dir, id))});
    QV_TRY(validate_presentation(presentation->presentation));

    std::vector<CommitEntry> entries;
    // The previous content for an entry is the stored file's bytes when it was loaded, otherwise
    // the bytes the caller supplied, which may be absent.
    auto stored_bytes = [](const auto& stored, std::optional<std::string>& previous) {
        return stored ? std::optional<std::string>(std::move(stored->bytes)) : std::move(previous);
    };
    // Leaving the new snapshot out keeps the current file, and one equal to the stored snapshot
    // adds no entry. If only the title in the metadata changed, for example, the list holds the
    // metadata entry alone.
    if (commit.snapshot && snapshot_changed(commit.stored_snapshot ? &commit.stored_snapshot->snapshot : nullptr,
                                            &commit.snapshot->snapshot)) {
        entries.push_back(CommitEntry{QV_TRY(snapshot_path(dir, id)), std::move(commit.snapshot->bytes),
                                      stored_bytes(commit.stored_snapshot, commit.previous_snapshot_bytes),
                                      CommitKind::Snapshot});
    }
    if (commit.presentation &&
        presentation_changed(commit.stored_presentation ? &commit.stored_presentation->presentation : nullptr,
                             &commit.presentation->presentation)) {
        entries.push_back(CommitEntry{QV_TRY(ui_path(dir, id)), std::move(commit.presentation->bytes),
                                      stored_bytes(commit.stored_presentation, commit.previous_presentation_bytes),
                                      CommitKind::Presentation});
    }
    // Metadata is compared by its decoded fields, not its bytes, so a mere difference in
    // formatting causes no write. Its entry comes last, after those of the sidecars it goes with.
    if (!commit.stored_meta || metas_differ(commit.stored_meta->meta, commit.meta.meta)) {
        std::optional<std::string> previous;
        if (commit.stored_meta) previous = std::move(commit.stored_meta->bytes);
        entries.push_back(CommitEntry{QV_TRY(meta_path(dir, id)), std::move(commit.meta.bytes), std::move(previous),
                                      CommitKind::Metadata});
    }
    // Repeating a commit whose state is already stored ends here without writing.
    if (entries.empty()) return ok();
    return commit_files(id, entries);
}

// Refuses an operation only when readable metadata names the legacy store as owner.
Result<void> ensure_not_legacy_owned(const fs::path& dir, std::string_view id, std::string_view operation) {
    auto meta = read_meta(dir, id);
    if (!meta) {
        const SessionStoreError* e = store_error(meta.error());
        // Missing or corrupt metadata names no owner, so it does not block the caller. Other
        // failures are returned, because the owner might be legacy and could not be checked. `e`
        // may be null for errors that did not come from the store.
        if (meta.error().kind() == ErrorKind::not_found || (e && e->as<store_err::Corrupt>())) return ok();
        return meta.error();
    }
    if (meta->owner == StorageOwner::Legacy)
        return ownership_conflict(std::string(id), meta->owner, std::string(operation));
    return ok();
}

}  // namespace quorvel::capabilities::session
