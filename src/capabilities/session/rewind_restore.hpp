// The workspace half of a rewind transaction: before the journal is written, a recovery capture
// of the workspace pinned in the store and the list of files to restore; after it, the restore
// itself, put back from the recovery capture when it fails half-way.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "capabilities/session/rewind_git_store.hpp"
#include "capabilities/session/rewind_ops.hpp"

namespace quorvel::capabilities::session::rewind {

struct RecoveryCheckpoint {
    std::string recovery_tree;
    std::vector<std::string> restored_files;
};

// Both ids are checked before any git run; then the free-disk floor, the store's locks, the
// objects of both trees, the recovery capture pinned under refs/quorvel/recovery/current, the
// files that differ between `before` and `current`, and WorkspaceChanged for any of them the
// person edited after `current` was captured. A failure after the pin releases it again.
Result<RecoveryCheckpoint> prepare_restore(RewindGitStore& store, std::string_view before, std::string_view current,
                                           const FreeDiskProbe& probe = free_disk_bytes);

// Restores the checkpoint's files from `before` under the store's locks, after checking that the
// workspace still matches the recovery capture on them (WorkspaceChanged otherwise). A restore
// that fails is undone from the recovery capture; Compensation when that fails too.
Result<void> perform_restore(RewindGitStore& store, std::string_view before, const RecoveryCheckpoint& checkpoint,
                             const FreeDiskProbe& probe = free_disk_bytes);

}  // namespace quorvel::capabilities::session::rewind
