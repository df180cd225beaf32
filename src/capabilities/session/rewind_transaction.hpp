// A rewind transaction over the session's rewind state: the rewind itself (ledger cut back and,
// when asked, workspace files restored, guarded by the transaction journal) handing back a
// receipt, and the later commit or roll-back from that receipt. Blocking.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "capabilities/session/rewind_ledger.hpp"
#include "capabilities/session/rewind_ops.hpp"
#include "capabilities/session/rewind_state.hpp"
#include "capabilities/session/rewind_store.hpp"
#include "kernel/message.hpp"

namespace quorvel::capabilities::session::rewind {

struct RewindReceipt {
    std::string session_id;
    std::vector<RewindPoint> previous_points;
    std::vector<RewindPoint> retained_points;
    std::optional<std::string> recovery_tree;   // present when workspace files were involved
    std::vector<std::string> restored_files;
    std::optional<kernel::SessionSnapshot> target_snapshot;
};

struct RewindJob {
    RewindFiles files;
    SharedRewindState state;
    RewindPoint target;  // as the runtime last saw it
    bool restore_code = false;
    std::optional<kernel::SessionSnapshot> target_snapshot;
    FreeDiskProbe free_disk = free_disk_bytes;
};

// Holds the state's lock throughout. The journal stays on disk, not committed, on success.
Result<RewindReceipt> update_checkpoint(const RewindJob& job);

// LedgerPersistence "rewind receipt belongs to session {}, not {}" for another session's receipt.
Result<void> check_receipt_session(const RewindReceipt& receipt, std::string_view session_id);
// The journal rewritten as committed, recovery and dropped turn references released, the
// journal cleared.
Result<void> commit_transaction(const RewindFiles& files, RewindStateCell& cell, const RewindReceipt& receipt);
// The previous points back in the ledger, the restored files put back from the recovery tree,
// the journal cleared.
Result<void> roll_back_transaction(const RewindFiles& files, RewindStateCell& cell, const RewindReceipt& receipt);
// Commit, roll back, or commit only while the session's stored conversation equals the receipt's
// target (roll back otherwise, also without a target or when the conversation cannot be read).
Result<void> finish_transaction(const RewindFiles& files, RewindStateCell& cell, const RewindReceipt& receipt,
                                FinishMode mode);
// Deletes the store's turn references (refs/quorvel/turn-<n>/...) of turns no longer in the
// ledger; a failure is only logged.
void cleanup_dropped_refs(RewindState& state);

}  // namespace quorvel::capabilities::session::rewind
