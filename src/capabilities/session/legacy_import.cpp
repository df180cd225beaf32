// Legacy import operations: checks and encoding before the metadata lock, state read and written
// under it.
#include "capabilities/session/legacy_import.hpp"

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

#include "base/debug_quote.hpp"
#include "capabilities/session/atomic_write.hpp"
#include "capabilities/session/files.hpp"
#include "capabilities/session/load.hpp"
#include "capabilities/session/meta_store.hpp"
#include "capabilities/session/paths.hpp"
#include "capabilities/session/snapshot.hpp"
#include "capabilities/session/snapshot_limits.hpp"
#include "capabilities/session/store_error.hpp"

namespace quorvel::capabilities::session {

namespace fs = std::filesystem;
using kernel::SessionSnapshot;

namespace detail_legacy_import {

constexpr std::string_view kImportKind = "session import";
constexpr std::string_view kCommitPointNative = "commit point requires owner=native";

// Pairs a value with its encoded bytes. The operations below call this and its two siblings before
// taking the metadata lock, so a record that cannot be encoded fails before anything on disk is
// touched and the lock is not held during the encoding.
Result<StoredMeta> encoded_meta(const SessionMeta& meta) {
    std::string bytes = QV_TRY(encode_meta(meta, "session meta"));
    return StoredMeta{meta, std::move(bytes)};
}

Result<StoredSnapshot> encoded_snapshot(const SessionSnapshot& snapshot) {
    std::string bytes = QV_TRY(encode_snapshot(snapshot, "snapshot"));
    return StoredSnapshot{snapshot, std::move(bytes)};
}

Result<StoredPresentation> encoded_presentation(const PresentationFile& presentation) {
    std::string bytes = QV_TRY(encode_presentation(presentation, "presentation"));
    return StoredPresentation{presentation, std::move(bytes)};
}

// Applies `check` when there is a value. An absent one passes, because in the CAS operations
// absence is itself a legitimate expected state.
template <typename T>
Result<void> validate_each(const std::optional<T>& value, Result<void> (*check)(const T&)) {
    if (value) return check(*value);
    return ok();
}

// The three parts of a session as read from disk under the metadata lock.
struct CurrentState {
    std::optional<StoredMeta> meta;
    std::optional<StoredSnapshot> snapshot;
    std::optional<StoredPresentation> presentation;

    // A null pointer means that the part is expected to be absent. Metadata matches when both
    // sides exist and do not differ, or when neither exists; present on one side alone is a
    // mismatch. All three parts must agree.
    bool matches(const SessionMeta* m, const SessionSnapshot* s, const PresentationFile* p) const {
        const bool meta_same = meta && m ? !metas_differ(meta->meta, *m) : !meta && !m;
        return meta_same && !snapshot_changed(snapshot ? &snapshot->snapshot : nullptr, s) &&
               !presentation_changed(presentation ? &presentation->presentation : nullptr, p);
    }
    // Hands the state found on disk to the caller, moving it out, so the object is spent
    // afterwards. `meta` must be present, since it is dereferenced unchecked; commit_if_unchanged
    // makes sure of that before calling.
    NativeCommitOutcome conflict() && {
        NativeCommitOutcome::Conflict found{std::move(meta->meta), std::nullopt, std::nullopt};
        if (snapshot) found.snapshot = std::move(snapshot->snapshot);
        if (presentation) found.presentation = std::move(presentation->presentation);
        return NativeCommitOutcome{std::move(found)};
    }
};

// The three reads belong together only while the caller holds the metadata lock; without it
// another writer could commit between them. The first read error is returned, so damaged data is
// not mistaken for an absent part.
Result<CurrentState> read_current_state(const fs::path& dir, std::string_view id) {
    CurrentState state;
    state.meta = QV_TRY(read_meta_opt(dir, id));
    state.snapshot = QV_TRY(read_snapshot_opt(dir, id));
    state.presentation = QV_TRY(load_presentation_opt(dir, id));
    return state;
}

// Separates stored data that cannot be decoded from failures such as an I/O error. import_session
// tolerates the first in a legacy session's sidecars, but not the second.
bool is_corrupt(const Error& error) {
    const SessionStoreError* e = store_error(error);
    return e && e->as<store_err::Corrupt>();
}

// The commit of a CAS import once the expected state matched: clears staging, reads the state,
// and either reports it or writes the new records.
Result<NativeCommitOutcome> commit_if_unchanged(const fs::path& dir, std::string_view id,
                                                const SessionMeta& expected_meta,
                                                const SessionSnapshot* expected_snapshot,
                                                const PresentationFile* expected_presentation,
                                                std::optional<StoredSnapshot> new_snapshot,
                                                std::optional<StoredPresentation> new_presentation, StoredMeta new_meta) {
    // Staging is cleared before the comparison, so residue is removed even when the outcome is a
    // conflict. The caller must already hold the metadata lock.
    QV_TRY(clear_import_staging(dir, id));
    CurrentState current;
    current.meta = QV_TRY(read_meta_opt(dir, id));
    // The expected metadata is mandatory in this path, so a missing record is reported as NotFound
    // and not as a conflict, which would have no current metadata to show.
    if (!current.meta) return into_io_error(store_err::NotFound{QV_TRY(meta_path(dir, id))});
    current.snapshot = QV_TRY(read_snapshot_opt(dir, id));
    current.presentation = QV_TRY(load_presentation_opt(dir, id));
    if (!current.matches(&expected_meta, expected_snapshot, expected_presentation)) return std::move(current).conflict();
    // Copied before `new_meta` is moved into the commit, because the outcome returns the committed
    // metadata to the caller.
    SessionMeta committed = new_meta.meta;
    ConversationCommit commit;
    // The records just read travel with the new ones, so the commit knows what was on disk before
    // it.
    commit.stored_meta = std::move(current.meta);
    commit.stored_snapshot = std::move(current.snapshot);
    commit.stored_presentation = std::move(current.presentation);
    commit.snapshot = std::move(new_snapshot);
    commit.presentation = std::move(new_presentation);
    commit.meta = std::move(new_meta);
    QV_TRY(commit_snapshot_and_presentation(dir, id, std::move(commit)));
    return NativeCommitOutcome{NativeCommitOutcome::Committed{std::move(committed)}};
}

// A staging file of one of the three files an import commit writes: ".<id>.<file>.*.tmp".
bool is_staging_residue(std::string_view name, std::string_view id) {
    if (!name.ends_with(".tmp")) return false;
    for (std::string_view file : {"snapshot.", "meta.", "ui.json."}) {
        // The dot after the id keeps sessions apart: for id `abc`, `.abc.meta.x1.tmp` matches
        // while `.abcd.meta.x1.tmp` does not.
        const std::string prefix = "." + std::string(id) + "." + std::string(file);
        if (name.starts_with(prefix)) return true;
    }
    return false;
}

}  // namespace detail_legacy_import

// Returns the bytes as stored, without parsing them. The size limit applies to the read, so an
// oversized file is an error and not a shortened result.
Result<std::string> read_legacy_session_file(const fs::path& dir, std::string_view id) {
    const fs::path path = QV_TRY(legacy_json_path(dir, id));
    return read_file_limited(path, "legacy session", kLegacySessionLimit);
}

// Records that an import from the legacy file is under way by writing metadata with owner=legacy;
// the snapshot and presentation are not touched. It is allowed when there is no metadata yet or
// when the session is already legacy-owned, so an interrupted import can be started again.
Result<void> begin_legacy_import(const fs::path& dir, const SessionLease& lease, const SessionMeta& intent) {
    using namespace detail_legacy_import;
    QV_TRY(check_lease(dir, lease));
    QV_TRY(check_id_unchanged(lease.id, intent));
    if (intent.owner != StorageOwner::Legacy)
        return corrupt(std::string(kImportKind), "legacy import intent requires owner=legacy");
    // Import provenance describes a finished import, so an intent that carries it would contradict
    // itself.
    if (intent.import_info)
        return corrupt(std::string(kImportKind), "legacy import intent must not claim completed import provenance");
    QV_TRY(validate_meta(intent));
    const StoredMeta encoded = QV_TRY(encoded_meta(intent));

    // Held until the function returns, so the owner checked below is still the owner when the new
    // metadata is written.
    MetaLock lock = QV_TRY(lock_session_meta(dir, lease.id));
    auto current = read_meta(dir, lease.id);
    if (!current) {
        // Not finding metadata is the normal case of a first import. Any other read error stops
        // here, because overwriting a record that could not be read might destroy a native
        // session's ownership.
        if (current.error().kind() != ErrorKind::not_found) return current.error();
    } else if (current->owner == StorageOwner::Unconfirmed) {
        // An unconfirmed owner calls for proof that the caller saw the current state, which
        // begin_legacy_import_cas asks for.
        return ownership_conflict(lease.id, current->owner, "begin legacy import without expected-state CAS");
    } else if (current->owner == StorageOwner::Native) {
        return ownership_conflict(lease.id, current->owner, "begin legacy import");
    }
    return atomic_write(QV_TRY(meta_path(dir, lease.id)), encoded.bytes);
}

// The variant for sessions whose owner is unconfirmed, or that have no metadata. The caller passes
// the state it based its decision on, and the intent is written if the disk still holds exactly
// that. False means that something changed and nothing was written, so the caller has to read
// again and decide anew; errors are reserved for bad arguments and failed operations.
Result<bool> begin_legacy_import_cas(const fs::path& dir, const SessionLease& lease,
                                     const std::optional<SessionMeta>& expected_meta,
                                     const std::optional<SessionSnapshot>& expected_snapshot,
                                     const std::optional<PresentationFile>& expected_presentation,
                                     const SessionMeta& intent) {
    using namespace detail_legacy_import;
    QV_TRY(check_lease(dir, lease));
    QV_TRY(check_id_unchanged(lease.id, intent));
    if (expected_meta) {
        QV_TRY(check_id_unchanged(lease.id, *expected_meta));
        if (expected_meta->owner != StorageOwner::Unconfirmed)
            return ownership_conflict(lease.id, expected_meta->owner, "begin legacy import with expected-state CAS");
    }
    if (intent.owner != StorageOwner::Legacy || intent.import_info)
        return corrupt(std::string(kImportKind),
                       "legacy import intent must use owner=legacy without completed provenance");
    QV_TRY(validate_meta(intent));
    // The expected values are validated like new ones, so a malformed expectation is an error and
    // does not come back as a plain mismatch.
    QV_TRY(validate_each(expected_meta, validate_meta));
    QV_TRY(validate_each(expected_snapshot, validate_snapshot));
    QV_TRY(validate_each(expected_presentation, validate_presentation));
    const StoredMeta encoded = QV_TRY(encoded_meta(intent));

    MetaLock lock = QV_TRY(lock_session_meta(dir, lease.id));
    // Read after the lock is taken and compared before it is released; a state read earlier could
    // be out of date by the time of the write.
    const CurrentState current = QV_TRY(read_current_state(dir, lease.id));
    if (!current.matches(expected_meta ? &*expected_meta : nullptr, expected_snapshot ? &*expected_snapshot : nullptr,
                         expected_presentation ? &*expected_presentation : nullptr))
        return false;
    QV_TRY(atomic_write(QV_TRY(meta_path(dir, lease.id)), encoded.bytes));
    return true;
}

// Commits a complete import: snapshot, presentation and native metadata. Three starting points are
// accepted: no metadata, a legacy-owned session, or a native one that already holds the same
// metadata and sidecars, which makes repeating a finished import harmless. Other states are
// refused, since this function is given no expected state to compare with.
Result<void> import_session(const fs::path& dir, const SessionLease& lease, const SessionSnapshot& snapshot,
                            const PresentationFile& presentation, const SessionMeta& meta) {
    using namespace detail_legacy_import;
    QV_TRY(check_lease(dir, lease));
    if (meta.id != lease.id)
        return corrupt(std::string(kImportKind), "lease id " + debug_quoted(lease.id) +
                                                     " does not match imported meta id " + debug_quoted(meta.id));
    if (meta.owner != StorageOwner::Native) return corrupt(std::string(kImportKind), std::string(kCommitPointNative));
    QV_TRY(validate_meta(meta));
    QV_TRY(validate_snapshot(snapshot));
    QV_TRY(validate_presentation(presentation));
    StoredMeta new_meta = QV_TRY(encoded_meta(meta));
    StoredSnapshot new_snapshot = QV_TRY(encoded_snapshot(snapshot));
    StoredPresentation new_presentation = QV_TRY(encoded_presentation(presentation));

    MetaLock lock = QV_TRY(lock_session_meta(dir, lease.id));
    QV_TRY(clear_import_staging(dir, lease.id));
    ConversationCommit commit;
    // Absent metadata is allowed and leaves `current` null, which makes both flags below false.
    commit.stored_meta = QV_TRY(read_meta_opt(dir, lease.id));
    const SessionMeta* current = commit.stored_meta ? &commit.stored_meta->meta : nullptr;
    const bool legacy_owned = current && current->owner == StorageOwner::Legacy;
    // Native ownership is not enough. If the stored metadata differs in a way metas_differ
    // reports, the session may have moved on since its import, and replacing it would lose that.
    const bool same_native = current && current->owner == StorageOwner::Native && !metas_differ(*current, meta);
    if (current && !legacy_owned && !same_native)
        return ownership_conflict(lease.id, current->owner, "replace import metadata without expected-state CAS");

    // A legacy session's sidecars may be in a format this store no longer reads: their bytes are
    // still what a failed commit must put back.
    auto stored_snapshot = read_snapshot_opt(dir, lease.id);
    if (stored_snapshot) {
        commit.stored_snapshot = std::move(stored_snapshot).value();
    } else if (legacy_owned && is_corrupt(stored_snapshot.error())) {
        // The snapshot cannot be decoded, so its raw bytes are kept in place of a decoded record.
        // This read has a size limit too, and its failure ends the import before anything is
        // committed.
        commit.previous_snapshot_bytes =
            QV_TRY(read_file_limited(QV_TRY(snapshot_path(dir, lease.id)), "snapshot", kSnapshotLimit));
    } else {
        // For a native session, or one without metadata, a damaged snapshot is an error:
        // overwriting it would hide the damage.
        return stored_snapshot.error();
    }
    // The same three-way choice as for the snapshot, made separately, so one sidecar can be
    // carried decoded and the other as raw bytes.
    auto stored_presentation = load_presentation_opt(dir, lease.id);
    if (stored_presentation) {
        commit.stored_presentation = std::move(stored_presentation).value();
    } else if (legacy_owned && is_corrupt(stored_presentation.error())) {
        commit.previous_presentation_bytes =
            QV_TRY(read_file_limited(QV_TRY(ui_path(dir, lease.id)), "presentation", kPresentationLimit));
    } else {
        return stored_presentation.error();
    }
    // Equal metadata does not prove equal content. A native session whose snapshot or presentation
    // differs from the import is refused, so conversation data written since is not overwritten.
    if (same_native &&
        (snapshot_changed(commit.stored_snapshot ? &commit.stored_snapshot->snapshot : nullptr, &snapshot) ||
         presentation_changed(commit.stored_presentation ? &commit.stored_presentation->presentation : nullptr,
                              &presentation)))
        return ownership_conflict(lease.id, StorageOwner::Native, "replace native sidecars without expected-state CAS");

    commit.snapshot = std::move(new_snapshot);
    commit.presentation = std::move(new_presentation);
    commit.meta = std::move(new_meta);
    return commit_snapshot_and_presentation(dir, lease.id, std::move(commit));
}

// Turns an unconfirmed session into a native one, provided the disk still holds the expected
// metadata, snapshot and presentation. A mismatch is not an error: the outcome is a Conflict
// carrying the state found, so the caller can compare it with its own without a second read.
Result<NativeCommitOutcome> commit_native_import_cas(const fs::path& dir, const SessionLease& lease,
                                                     const SessionMeta& expected_meta,
                                                     const std::optional<SessionSnapshot>& expected_snapshot,
                                                     const std::optional<PresentationFile>& expected_presentation,
                                                     const std::optional<SessionSnapshot>& new_snapshot,
                                                     const std::optional<PresentationFile>& new_presentation,
                                                     const SessionMeta& new_meta) {
    using namespace detail_legacy_import;
    QV_TRY(check_lease(dir, lease));
    QV_TRY(check_id_unchanged(lease.id, expected_meta));
    QV_TRY(check_id_unchanged(lease.id, new_meta));
    if (new_meta.owner != StorageOwner::Native) return corrupt(std::string(kImportKind), std::string(kCommitPointNative));
    // Sessions with a settled owner go through other functions: import_session for legacy ones,
    // commit_sidecar_repair or recover_import for native ones.
    if (expected_meta.owner != StorageOwner::Unconfirmed)
        return ownership_conflict(lease.id, expected_meta.owner, "commit native import through unconfirmed-state CAS");
    QV_TRY(validate_meta(expected_meta));
    QV_TRY(validate_meta(new_meta));
    QV_TRY(validate_each(expected_snapshot, validate_snapshot));
    QV_TRY(validate_each(new_snapshot, validate_snapshot));
    QV_TRY(validate_each(expected_presentation, validate_presentation));
    QV_TRY(validate_each(new_presentation, validate_presentation));
    StoredMeta meta_bytes = QV_TRY(encoded_meta(new_meta));
    // Stays empty when the caller supplies no new snapshot, and is passed on to the commit in that
    // form.
    std::optional<StoredSnapshot> snapshot_bytes;
    if (new_snapshot) snapshot_bytes = QV_TRY(encoded_snapshot(*new_snapshot));
    std::optional<StoredPresentation> presentation_bytes;
    if (new_presentation) presentation_bytes = QV_TRY(encoded_presentation(*new_presentation));

    MetaLock lock = QV_TRY(lock_session_meta(dir, lease.id));
    return commit_if_unchanged(dir, lease.id, expected_meta, expected_snapshot ? &*expected_snapshot : nullptr,
                               expected_presentation ? &*expected_presentation : nullptr, std::move(snapshot_bytes),
                               std::move(presentation_bytes), std::move(meta_bytes));
}

// Despite its name it writes nothing but metadata. The sidecars are read to confirm that they are
// still the ones the new metadata was worked out from. True means that the disk holds the wanted
// metadata, false that one of the three parts no longer matches and nothing was written.
Result<bool> commit_sidecar_repair(const fs::path& dir, const SessionLease& lease, const SessionMeta& expected_meta,
                                   const SessionSnapshot& expected_snapshot,
                                   const PresentationFile& expected_presentation, const SessionMeta& new_meta) {
    using namespace detail_legacy_import;
    QV_TRY(check_lease(dir, lease));
    QV_TRY(check_id_unchanged(lease.id, expected_meta));
    QV_TRY(check_id_unchanged(lease.id, new_meta));
    if (expected_meta.owner != StorageOwner::Native || new_meta.owner != StorageOwner::Native)
        return corrupt("session sidecar repair", "sidecar repair requires owner=native metadata");
    QV_TRY(validate_meta(expected_meta));
    QV_TRY(validate_meta(new_meta));
    QV_TRY(validate_snapshot(expected_snapshot));
    QV_TRY(validate_presentation(expected_presentation));
    const StoredMeta encoded = QV_TRY(encoded_meta(new_meta));

    MetaLock lock = QV_TRY(lock_session_meta(dir, lease.id));
    const SessionMeta current = QV_TRY(read_meta(dir, lease.id));
    // Checked before the comparison, so a session that has changed owner gives an ownership error
    // and not a plain false.
    if (current.owner != StorageOwner::Native)
        return ownership_conflict(lease.id, current.owner, "commit native sidecar repair");
    const SessionSnapshot snapshot = QV_TRY(load_snapshot(dir, lease.id));
    const PresentationFile presentation = QV_TRY(load_presentation(dir, lease.id));
    if (metas_differ(current, expected_meta) || !snapshots_equal(snapshot, expected_snapshot) ||
        !presentations_equal(presentation, expected_presentation))
        return false;
    // When the stored metadata already agrees with the wanted one, the write is skipped and the
    // call still succeeds.
    if (metas_differ(current, new_meta)) QV_TRY(atomic_write(QV_TRY(meta_path(dir, lease.id)), encoded.bytes));
    return true;
}

// Upgrades a native session that was imported as metadata alone to a full import of the same
// source. The old state must hold no messages and no presentation entries, so the replacement
// cannot discard any conversation.
Result<NativeCommitOutcome> recover_import(const fs::path& dir, const SessionLease& lease,
                                           const SessionMeta& expected_meta, const SessionSnapshot& expected_snapshot,
                                           const PresentationFile& expected_presentation,
                                           const SessionSnapshot& new_snapshot,
                                           const PresentationFile& new_presentation, const SessionMeta& new_meta) {
    using namespace detail_legacy_import;
    QV_TRY(check_lease(dir, lease));
    QV_TRY(check_id_unchanged(lease.id, expected_meta));
    QV_TRY(check_id_unchanged(lease.id, new_meta));
    const auto& was = expected_meta.import_info;
    const auto& now = new_meta.import_info;
    // `was` and `now` are tested before they are dereferenced, so the order of the conditions
    // matters. The matching source hash and schema tie both imports to one legacy file: going from
    // 0 messages to 12 with the same hash is accepted, while a different hash is refused even if
    // all else fits.
    const bool recoverable = expected_meta.owner == StorageOwner::Native && expected_meta.message_count == 0 && was &&
                             was->kind == ImportKind::MetadataOnly && expected_snapshot.messages.empty() &&
                             expected_presentation.entries.empty() && new_meta.owner == StorageOwner::Native && now &&
                             now->kind == ImportKind::Full && !new_snapshot.messages.empty() &&
                             was->source_sha256 == now->source_sha256 && was->legacy_schema == now->legacy_schema;
    if (!recoverable)
        return corrupt("session import recovery",
                       "recovery requires an empty metadata-only native aggregate and a populated full import of the "
                       "same legacy source");
    QV_TRY(validate_meta(expected_meta));
    QV_TRY(validate_meta(new_meta));
    QV_TRY(validate_snapshot(expected_snapshot));
    QV_TRY(validate_snapshot(new_snapshot));
    QV_TRY(validate_presentation(expected_presentation));
    QV_TRY(validate_presentation(new_presentation));
    StoredMeta meta_bytes = QV_TRY(encoded_meta(new_meta));
    StoredSnapshot snapshot_bytes = QV_TRY(encoded_snapshot(new_snapshot));
    StoredPresentation presentation_bytes = QV_TRY(encoded_presentation(new_presentation));

    MetaLock lock = QV_TRY(lock_session_meta(dir, lease.id));
    // The argument checks above concern what the caller believes; the comparison with the disk
    // happens in here, under the lock. A session that gained a message in the meantime comes back
    // as a Conflict.
    return commit_if_unchanged(dir, lease.id, expected_meta, &expected_snapshot, &expected_presentation,
                               std::move(snapshot_bytes), std::move(presentation_bytes), std::move(meta_bytes));
}

// Deletes temporary files that an import commit which never finished left behind for this session.
// Both callers in this file hold the metadata lock, so the staging of another import commit under
// that lock is not removed while in use. It stops at the first failure, and files already deleted
// stay deleted.
Result<void> clear_import_staging(const fs::path& dir, std::string_view id) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) {
        // A store folder that does not exist yet has no residue, so this is success.
        if (ec == std::errc::no_such_file_or_directory) return ok();
        return io_error(dir, ec.value());
    }
    // When the increment fails it sets `ec` and the iterator becomes the end iterator. The loop
    // then stops as if finished, which is why `ec` is tested again after it.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        const fs::path& path = it->path();
        if (!detail_legacy_import::is_staging_residue(path.filename().native(), id)) continue;
        struct stat st {};
        // lstat looks at the entry itself; stat would follow a link and report the type of its
        // target.
        if (::lstat(path.c_str(), &st) != 0) return io_error(path, errno);
        // A folder or link under a staging name is not what a commit would leave, so it is
        // reported and kept in place.
        if (S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode))
            return unsafe_file(path, "import staging residue is not a regular file");
        if (::unlink(path.c_str()) != 0) return io_error(path, errno);
    }
    if (ec) return io_error(dir, ec.value());
    return ok();
}

}  // namespace quorvel::capabilities::session
