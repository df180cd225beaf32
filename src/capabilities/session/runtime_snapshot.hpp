// Replacing the stored conversation snapshot of a running session, after compaction or a rewrite.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/result.hpp"
#include "capabilities/session/locks.hpp"
#include "kernel/message.hpp"

namespace quorvel::capabilities::session {

// Under the lease (checked to belong to `dir`) and the metadata lock: the snapshot is committed
// with the metadata and presentation as they stand, and the earlier bytes go back on failure.
Result<void> commit_runtime_snapshot(const std::filesystem::path& dir, const SessionLease& lease,
                                     const kernel::SessionSnapshot& snapshot);

// Without a lease: only `<id>.snapshot` is replaced, atomically, under the metadata lock.
Result<void> save_snapshot_unleased(const std::filesystem::path& dir, std::string_view id,
                                    const kernel::SessionSnapshot& snapshot);

}  // namespace quorvel::capabilities::session
