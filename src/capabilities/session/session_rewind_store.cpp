// A session's rewind store: captures, the baseline and turn points in the ledger.
#include "capabilities/session/session_rewind_store.hpp"

#include "capabilities/session/rewind_error.hpp"
#include "capabilities/session/rewind_ops.hpp"
#include "capabilities/session/rewind_transaction.hpp"

namespace quorvel::capabilities::session {

// Connects a running session to its git store and rewind ledger: it captures and compares
// workspace trees, saves turn points and passes rewinds on to the transaction functions. The
// shared state is read under its mutex; the git work here runs under the store's own lock, after
// the mutex has been released. code_store serves the calls that cannot go on without a store and
// turns its absence into an error, with the recorded reason if there is one.
Result<RewindGitStoreHandle> SessionRewindStore::code_store() {
    std::lock_guard lock(state_->mutex);
    if (state_->state.store) return state_->state.store;
    if (state_->state.unavailable) return rewind::unavailable(state_->state.unavailable->display());
    return rewind::unavailable(std::string(kCodeRewindUnavailable));
}

Result<std::optional<std::string>> SessionRewindStore::capture(const std::string& pin) {
    RewindGitStoreHandle store;
    {
        std::lock_guard lock(state_->mutex);
        store = state_->state.store;
    }
    if (!store) return std::optional<std::string>();
    auto guard = store->lock();
    if (!guard) return std::move(guard).error();
    auto tree = rewind::capture(*store);
    if (!tree) return std::move(tree).error();
    // The ref keeps the new tree reachable, so git's garbage collection does not remove it. It is
    // written under the same store lock as the capture.
    QV_TRY(store->run_with_input({"update-ref", "--stdin"}, "update " + pin + " " + *tree + "\n"));
    return std::optional<std::string>(std::move(*tree));
}

Result<std::string> SessionRewindStore::baseline() {
    auto store = code_store();
    if (!store) return std::move(store).error();
    // code_store released the mutex when it returned, so it can be locked again here.
    std::lock_guard lock(state_->mutex);
    const RewindState& state = state_->state;
    if (state.points.empty()) return Error(std::string(kWorkspaceUntouched));
    for (const RewindPoint& point : state.points) {
        if (!point.before_tree) continue;
        // A missing first baseline is an error, not a reason to go on to a later point, whose tree
        // could already contain the earlier turn's changes.
        if (state.missing_turns.contains(point.turn_id))
            return Error("workspace baseline for turn " + std::to_string(point.turn_id) + " is missing");
        return *point.before_tree;
    }
    return Error(std::string(kNoWorkspaceSnapshot));
}

Result<std::vector<FileChangeSummary>> SessionRewindStore::tree_changes(std::string_view from, std::string_view to) {
    RewindGitStoreHandle store = QV_TRY(code_store());
    auto guard = store->lock();
    if (!guard) return std::move(guard).error();
    return rewind::tree_changes(*store, from, to);
}

Result<std::string> SessionRewindStore::store_git(const std::vector<std::string>& args,
                                                  const std::vector<std::string>& operands) {
    RewindGitStoreHandle store = QV_TRY(code_store());
    auto guard = store->lock();
    if (!guard) return std::move(guard).error();
    return store->run(args, operands);
}

Result<void> SessionRewindStore::save_turn_rewind_point(const TurnRewindRecord& record) {
    RewindPoint point{record.turn_id, record.prompt_number, record.prompt_preview, std::nullopt, std::nullopt, {}};
    RewindGitStoreHandle store;
    {
        std::lock_guard lock(state_->mutex);
        store = state_->state.store;
    }
    // Without a before tree or a store the point is still saved, but with no trees and no file
    // list. A later code rewind to an earlier turn is then refused because of this gap.
    if (record.before_tree && store) {
        QV_TRY(rewind::check_object_id(*record.before_tree));
        auto guard = store->lock();
        if (!guard) return std::move(guard).error();
        std::string after = QV_TRY(rewind::capture(*store));
        point.files = QV_TRY(rewind::tree_changes(*store, *record.before_tree, after));
        point.before_tree = record.before_tree;
        point.after_tree = std::move(after);
    }
    // The store lock ended with the block above. cleanup_dropped_refs locks the store while the
    // mutex is held, so taking the mutex inside the store lock here could deadlock.
    std::lock_guard lock(state_->mutex);
    std::vector<RewindPoint> points = state_->state.points;
    // Ids identify turns and order them for the rewind cut: with 7 last, 6 and 7 are refused and 8
    // is accepted.
    if (!points.empty() && points.back().turn_id >= point.turn_id)
        return rewind::ledger("rewind turn ids are not strictly increasing");
    points.push_back(std::move(point));
    if (points.size() > rewind::kMaxRewindPoints) points.erase(points.begin());
    return rewind::apply_points(files_, state_->state, std::move(points));
}

std::vector<RewindPoint> SessionRewindStore::list_points() {
    std::lock_guard lock(state_->mutex);
    std::vector<RewindPoint> points = state_->state.points;
    for (RewindPoint& point : points) {
        // Only the copy loses its trees, not the ledger; rewind::update_checkpoint accepts this
        // form as a target.
        if (!state_->state.missing_turns.contains(point.turn_id)) continue;
        point.before_tree.reset();
        point.after_tree.reset();
    }
    return points;
}

RewindStoreStatus SessionRewindStore::status() {
    std::lock_guard lock(state_->mutex);
    const RewindState& state = state_->state;
    RewindStoreStatus out;
    out.failure = state.failure;
    if (state.store) return out;
    if (state.unavailable && state.unavailable->why == RewindUnavailable::Why::disabled) {
        out.availability = RewindStoreStatus::Availability::disabled;
        return out;
    }
    out.availability = RewindStoreStatus::Availability::setup_failed;
    if (!state.unavailable) {
        out.setup_failure = std::string(kCodeRewindUnavailable);
    } else {
        out.setup_failure = state.unavailable->why == RewindUnavailable::Why::io
                                ? state.unavailable->path.string() + ": " + state.unavailable->text
                                : state.unavailable->text;
    }
    return out;
}

Result<rewind::RewindReceipt> SessionRewindStore::update_checkpoint(const RewindPoint& point,
                                                                   std::optional<kernel::SessionSnapshot> target,
                                                                   bool code_only) {
    // With code_only the files are always asked for, so a missing store or tree comes back as an
    // error. Otherwise the same gaps only turn the file restore off, and the ledger is cut back
    // alone.
    bool restore_code = code_only;
    if (!restore_code) {
        // The block ends before the call below, which locks the same mutex itself and repeats the
        // checks when files are to be restored.
        std::lock_guard lock(state_->mutex);
        const RewindState& state = state_->state;
        restore_code = state.store && point.before_tree && !state.missing_turns.contains(point.turn_id);
    }
    rewind::RewindJob job{files_, state_, point, restore_code, std::move(target), free_disk_};
    return rewind::update_checkpoint(job);
}

Result<void> SessionRewindStore::finish_transaction(const rewind::RewindReceipt& receipt, FinishMode mode) {
    return rewind::finish_transaction(files_, *state_, receipt, mode);
}

}  // namespace quorvel::capabilities::session
