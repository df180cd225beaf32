// Replacing a running session's stored snapshot, with and without its lease.
#include "capabilities/session/runtime_snapshot.hpp"

#include "base/atomic_file.hpp"
#include "capabilities/session/load.hpp"
#include "capabilities/session/paths.hpp"
#include "capabilities/session/presentation.hpp"
#include "capabilities/session/snapshot.hpp"
#include "capabilities/session/snapshot_limits.hpp"
#include "capabilities/session/store_error.hpp"

namespace quorvel::capabilities::session {

namespace {

// Replaces a session's stored conversation, either for a lease holder or without a lease. The
// leased path checks lease and snapshot, encodes the bytes, then takes the metadata lock, reads
// what is stored and hands old and new content together to commit_snapshot_and_presentation. The
// lock is held from that read until the function returns, so the old content matches what the
// commit replaces. The unleased path writes only the snapshot file, under the same metadata lock.
Result<void> commit_under_lease(const std::filesystem::path& dir, const SessionLease& lease,
                                const kernel::SessionSnapshot& snapshot) {
    QV_TRY(check_lease(dir, lease));
    QV_TRY(validate_snapshot(snapshot));
    // Encoding is done before the lock, so a snapshot that is rejected leaves the session
    // untouched and the lock is held for less time.
    std::string bytes = QV_TRY(encode_snapshot(snapshot, "snapshot"));

    MetaLock lock = QV_TRY(lock_session_meta(dir, lease.id));
    ConversationCommit commit;
    commit.stored_meta = QV_TRY(read_meta_opt(dir, lease.id));
    // Missing metadata is an error: this path replaces the conversation of an existing session and
    // does not create one.
    if (!commit.stored_meta) return into_io_error(store_err::NotFound{QV_TRY(meta_path(dir, lease.id))});
    commit.meta = *commit.stored_meta;
    commit.stored_snapshot = QV_TRY(read_snapshot_opt(dir, lease.id));
    commit.stored_presentation = QV_TRY(load_presentation_opt(dir, lease.id));
    if (!commit.stored_presentation) {
        // A session that never wrote its presentation commits an empty one beside the snapshot.
        PresentationFile empty;
        std::string empty_bytes = QV_TRY(encode_presentation(empty, "presentation"));
        commit.presentation = StoredPresentation{std::move(empty), std::move(empty_bytes)};
    }
    commit.snapshot = StoredSnapshot{snapshot, std::move(bytes)};
    return commit_snapshot_and_presentation(dir, lease.id, std::move(commit));
}

}  // namespace

Result<void> commit_runtime_snapshot(const std::filesystem::path& dir, const SessionLease& lease,
                                     const kernel::SessionSnapshot& snapshot) {
    auto done = commit_under_lease(dir, lease, snapshot);
    if (!done) return std::move(done).error().context("commit native runtime mutation");
    return ok();
}

Result<void> save_snapshot_unleased(const std::filesystem::path& dir, std::string_view id,
                                    const kernel::SessionSnapshot& snapshot) {
    QV_TRY(validate_snapshot(snapshot));
    const std::string bytes = QV_TRY(encode_snapshot(snapshot, "snapshot"));
    MetaLock lock = QV_TRY(lock_session_meta(dir, id));
    AtomicWriteOptions options;
    options.private_file = true;
    return write_file_atomic(QV_TRY(snapshot_path(dir, id)), bytes, options);
}

}  // namespace quorvel::capabilities::session
