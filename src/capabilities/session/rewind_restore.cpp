// Preparing and performing the workspace restore of a rewind.
#include "capabilities/session/rewind_restore.hpp"

#include "capabilities/session/rewind_error.hpp"

namespace quorvel::capabilities::session::rewind {

namespace {

// Guards a workspace restore on both sides with captures. prepare_restore pins a capture of the
// present workspace and lists the files to change; perform_restore takes that checkpoint, captures
// again and restores only if those files are still as they were. The store's locks are released
// between the two calls, which is why the second repeats the id, disk, object and edit checks.
Result<RecoveryCheckpoint> pinned_checkpoint(RewindGitStore& store, std::string_view before, std::string_view current) {
    QV_TRY(check_objects(store, before));
    QV_TRY(check_objects(store, current));
    RecoveryCheckpoint checkpoint;
    checkpoint.recovery_tree = QV_TRY(capture(store));
    QV_TRY(pin_recovery_tree(store, checkpoint.recovery_tree));
    auto listed = paths_to_restore(store, before, current);
    // A failed listing is carried over into edited, so one branch below handles both failures and
    // drops the pin for each.
    auto edited = listed ? changed_paths(store, current, checkpoint.recovery_tree, *listed)
                         : Result<std::vector<std::string>>(listed.error());
    if (!edited || !edited->empty()) {
        Error failure = edited ? into_error(rewind_err::WorkspaceChanged{*edited}) : edited.error();
        // The reference would otherwise keep this capture alive until some later rewind.
        (void)store.run_with_input({"update-ref", "--stdin"}, "delete " + std::string(kRecoveryRef) + "\n");
        return failure;
    }
    checkpoint.restored_files = std::move(*listed);
    return checkpoint;
}

}  // namespace

Result<RecoveryCheckpoint> prepare_restore(RewindGitStore& store, std::string_view before, std::string_view current,
                                           const FreeDiskProbe& probe) {
    QV_TRY(check_object_id(before));
    QV_TRY(check_object_id(current));
    QV_TRY(check_free_disk(store.git_dir(), probe));
    auto guard = store.lock();
    if (!guard) return std::move(guard).error();
    return pinned_checkpoint(store, before, current);
}

Result<void> perform_restore(RewindGitStore& store, std::string_view before, const RecoveryCheckpoint& checkpoint,
                             const FreeDiskProbe& probe) {
    QV_TRY(check_object_id(before));
    QV_TRY(check_object_id(checkpoint.recovery_tree));
    QV_TRY(check_free_disk(store.git_dir(), probe));
    auto guard = store.lock();
    if (!guard) return std::move(guard).error();
    QV_TRY(check_objects(store, before));
    QV_TRY(check_objects(store, checkpoint.recovery_tree));
    const std::string now = QV_TRY(capture(store));
    // Only the checkpoint's files are compared; edits elsewhere in the workspace do not stop the
    // restore.
    const std::vector<std::string> edited =
        QV_TRY(changed_paths(store, checkpoint.recovery_tree, now, checkpoint.restored_files));
    if (!edited.empty()) return into_error(rewind_err::WorkspaceChanged{edited});
    auto restored = restore_paths(store, before, checkpoint.restored_files);
    if (restored) return {};
    // The full list is put back because the failed restore does not say which files it had already
    // changed.
    auto put_back = restore_paths(store, checkpoint.recovery_tree, checkpoint.restored_files);
    if (!put_back) return compensation(restored.error().message(), put_back.error().message());
    // Even after a successful undo the original failure is returned, so the caller knows the
    // rewind did not happen.
    return restored;
}

}  // namespace quorvel::capabilities::session::rewind
