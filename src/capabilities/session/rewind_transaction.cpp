// The rewind transaction: prepare, journal, restore, ledger; then commit or roll back.
#include "capabilities/session/rewind_transaction.hpp"

#include <algorithm>

#include "base/crash_point.hpp"
#include "base/log.hpp"
#include "capabilities/session/load.hpp"
#include "capabilities/session/snapshot.hpp"
#include "capabilities/session/rewind_error.hpp"
#include "capabilities/session/rewind_restore.hpp"

namespace quorvel::capabilities::session::rewind {

namespace {

// Rewinds a session to an earlier turn in two steps. update_checkpoint writes an uncommitted
// journal, restores files if asked, cuts the ledger back and returns a receipt; finish_transaction
// later takes that receipt and commits or rolls back. Between the two steps the journal stays on
// disk, and the recovery refs keep the files from before the rewind restorable. The steps are
// ordered so that a way back remains until the journal says committed.
constexpr std::string_view kTransactionLogTarget = "quorvel_capabilities::session::rewind";

// Gives the point as SessionRewindStore::list_points shows it, without trees for a turn in
// missing_turns, so a target picked from that list can still be matched to its ledger entry.
RewindPoint transaction_presented(const RewindPoint& point, const RewindState& state) {
    RewindPoint out = point;
    if (state.missing_turns.contains(point.turn_id)) {
        out.before_tree.reset();
        out.after_tree.reset();
    }
    return out;
}

RewindTransactionJournal transaction_journal_of(const RewindReceipt& receipt, bool committed) {
    return {1,
            receipt.previous_points,
            receipt.retained_points,
            receipt.recovery_tree,
            receipt.restored_files,
            receipt.target_snapshot,
            committed};
}

// The journal cleared and the recovery pin released after a failed rewind; `failure` returned,
// or the compensation error when clearing fails too.
Error abandon_transaction(const RewindFiles& files, const RewindState& state, Error failure) {
    // The journal goes first: if it cannot be cleared, the early return leaves the recovery refs
    // in place, so the tree a remaining journal names stays pinned.
    auto cleared = clear_journal(files);
    if (!cleared)
        return compensation(failure.message(), "could not clear recovery journal: " + cleared.error().message());
    if (state.store) (void)release_recovery_refs(*state.store);
    return failure;
}

}  // namespace

Result<RewindReceipt> update_checkpoint(const RewindJob& job) {
    std::lock_guard lock(job.state->mutex);
    RewindState& state = job.state->state;
    if (state.failure) return ledger(*state.failure);
    // The caller may hold the stored point or the form without trees from list_points, so either
    // may match. If turn 4 is in missing_turns and its entry still has trees, a target from that
    // list matches only the second comparison.
    const auto found = std::find_if(state.points.begin(), state.points.end(), [&](const RewindPoint& p) {
        return p == job.target || transaction_presented(p, state) == job.target;
    });
    if (found == state.points.end())
        return ledger("rewind point " + std::to_string(job.target.turn_id) + " is no longer available");
    const RewindPoint& target = job.target;

    RewindReceipt receipt{job.files.session_id, state.points, {}, std::nullopt, {}, job.target_snapshot};
    // The target turn itself is dropped: with turns 1, 2, 3, 4 and target 3, only 1 and 2 are
    // retained.
    for (const RewindPoint& p : state.points)
        if (p.turn_id < target.turn_id) receipt.retained_points.push_back(p);

    std::optional<RecoveryCheckpoint> checkpoint;
    if (job.restore_code) {
        if (state.missing_turns.contains(target.turn_id))
            return unavailable("code rewind for turn " + std::to_string(target.turn_id) +
                               " is unavailable: workspace snapshot objects are missing");
        if (!state.store)
            return unavailable(state.unavailable ? state.unavailable->display() : std::string(kCodeRewindUnavailable));
        // The lookup above found a match, so points is not empty and back() is valid. With turns
        // 3, 4, 5 and target 3, the restore spans from the before tree of 3 to the after tree of
        // 5, which covers the changes of 4 as well.
        const std::optional<std::string>& current =
            state.points.back().after_tree ? state.points.back().after_tree : target.after_tree;
        // A later turn saved without trees (code rewind was off for it) changed files no tree
        // records: restoring the target's own changes alone would leave those and still report
        // the workspace rewound.
        const bool untracked_later = std::any_of(state.points.begin(), state.points.end(), [&](const RewindPoint& p) {
            return p.turn_id > target.turn_id && !p.before_tree && !p.after_tree;
        });
        if (!target.before_tree || !current || untracked_later) return unavailable("rewind point has no code snapshot");
        // Preparation comes before the journal because the journal records its recovery tree and
        // file list; an error here returns with ledger and journal untouched.
        checkpoint = QV_TRY(prepare_restore(*state.store, *target.before_tree, *current, job.free_disk));
        receipt.recovery_tree = checkpoint->recovery_tree;
        receipt.restored_files = checkpoint->restored_files;
    }

    // The journal must be on disk before the first file changes, so that an interrupted rewind
    // leaves a record of the previous points and the recovery tree.
    if (auto journaled = write_journal(job.files, transaction_journal_of(receipt, /*committed=*/false)); !journaled) {
        // Nothing was restored: the pin would only keep the capture alive until some later rewind.
        if (checkpoint && state.store) (void)release_recovery_refs(*state.store);
        return std::move(journaled).error();
    }
    crash_point::reach("rewind.journal_written");

    if (checkpoint) {
        auto restored = state.store ? perform_restore(*state.store, *target.before_tree, *checkpoint, job.free_disk)
                                    : Result<void>(unavailable("code rewind lost its workspace checkpoint"));
        if (!restored) {
            // Files that could not be put back need the journal for the next start.
            const RewindStoreError* typed = rewind_store_error(restored.error());
            // A Compensation error returns with journal and recovery refs kept; other errors go
            // through abandon_transaction, which removes both.
            if (typed && typed->as<rewind_err::Compensation>()) return std::move(restored).error();
            return abandon_transaction(job.files, state, std::move(restored).error());
        }
    }

    auto applied = apply_points(job.files, state, receipt.retained_points);
    if (!applied) {
        // The files already show the target turn, so they are put back from the recovery tree
        // before the journal and the refs are given up.
        if (checkpoint) {
            auto put_back = state.store ? restore_paths_locked(*state.store, checkpoint->recovery_tree, checkpoint->restored_files)
                                        : Result<void>(unavailable("code rewind compensation lost its checkpoint"));
            if (!put_back) {
                if (state.store) (void)release_recovery_refs(*state.store);
                return compensation(applied.error().message(), put_back.error().message());
            }
        }
        return abandon_transaction(job.files, state, std::move(applied).error());
    }
    crash_point::reach("rewind.ledger_applied");
    // Success keeps the recovery refs too, since a roll-back from this receipt reads the recovery
    // tree.
    return receipt;
}

Result<void> check_receipt_session(const RewindReceipt& receipt, std::string_view session_id) {
    if (receipt.session_id != session_id)
        return ledger("rewind receipt belongs to session " + receipt.session_id + ", not " + std::string(session_id));
    return {};
}

Result<void> commit_transaction(const RewindFiles& files, RewindStateCell& cell, const RewindReceipt& receipt) {
    QV_TRY(check_receipt_session(receipt, files.session_id));
    // The committed flag reaches the disk before the recovery refs are released, because a
    // roll-back needs the tree they pin. If this write fails, the function returns with the refs
    // still held.
    QV_TRY(write_journal(files, transaction_journal_of(receipt, /*committed=*/true)));
    crash_point::reach("rewind.journal_committed");
    {
        std::lock_guard lock(cell.mutex);
        if (cell.state.store) (void)release_recovery_refs(*cell.state.store);
        cleanup_dropped_refs(cell.state);
    }
    return clear_journal(files);
}

Result<void> roll_back_transaction(const RewindFiles& files, RewindStateCell& cell, const RewindReceipt& receipt) {
    QV_TRY(check_receipt_session(receipt, files.session_id));
    std::lock_guard lock(cell.mutex);
    // Each failing step returns before clear_journal, so the journal stays until ledger and files
    // are both back.
    QV_TRY(apply_points(files, cell.state, receipt.previous_points));
    if (!receipt.recovery_tree) return clear_journal(files);
    if (!cell.state.store) return unavailable("rewind compensation lost its workspace checkpoint");
    QV_TRY(restore_paths_locked(*cell.state.store, *receipt.recovery_tree, receipt.restored_files));
    (void)release_recovery_refs(*cell.state.store);
    return clear_journal(files);
}

Result<void> finish_transaction(const RewindFiles& files, RewindStateCell& cell, const RewindReceipt& receipt,
                                FinishMode mode) {
    if (mode == FinishMode::commit) return commit_transaction(files, cell, receipt);
    if (mode == FinishMode::roll_back) return roll_back_transaction(files, cell, receipt);
    QV_TRY(check_receipt_session(receipt, files.session_id));
    bool unchanged = false;
    if (receipt.target_snapshot) {
        auto stored = load_snapshot(files.dir, files.session_id);
        unchanged = stored && snapshots_equal(*stored, *receipt.target_snapshot);
    }
    return unchanged ? commit_transaction(files, cell, receipt) : roll_back_transaction(files, cell, receipt);
}

void cleanup_dropped_refs(RewindState& state) {
    if (!state.store) return;
    // The lambda gives QV_TRY something to return from, so an error in any step ends up in the
    // warning below instead of having to leave this void function.
    auto cleaned = [&]() -> Result<void> {
        auto guard = state.store->lock();
        if (!guard) return std::move(guard).error();
        const std::string refs = QV_TRY(state.store->run({"for-each-ref", "--format=%(refname)", "refs/quorvel/"}));
        std::string commands;
        constexpr std::string_view kTurnPrefix = "refs/quorvel/turn-";
        std::string_view rest = refs;
        while (!rest.empty()) {
            const std::size_t end = rest.find('\n');
            const std::string_view name = rest.substr(0, end);
            rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
            if (!name.starts_with(kTurnPrefix)) continue;
            // For refs/quorvel/turn-12/after the slash is at 20 and the prefix is 18 long, giving
            // a length of 2 and the number 12. Without a further slash the npos arithmetic gives a
            // huge length, which substr cuts to the end of the name.
            const std::string_view number = name.substr(kTurnPrefix.size(), name.find('/', kTurnPrefix.size()) - kTurnPrefix.size());
            const bool kept = std::any_of(state.points.begin(), state.points.end(),
                                          [&](const RewindPoint& p) { return std::to_string(p.turn_id) == number; });
            if (!kept) commands += "delete " + std::string(name) + "\n";
        }
        if (commands.empty()) return {};
        QV_TRY(state.store->run_with_input({"update-ref", "--stdin"}, std::move(commands)));
        return {};
    }();
    if (!cleaned)
        log::write(log::Level::warn, kTransactionLogTarget, "rewind ledger committed but reference cleanup failed",
                   {log::Field("error", cleaned.error().to_string())});
}

}  // namespace quorvel::capabilities::session::rewind
