// The rewind store as a session's runtime uses it: captures and comparisons in the session's
// git store, turn points saved into its rewind ledger, all under the session's rewind state.
#pragma once

#include "capabilities/session/rewind_ledger.hpp"
#include "capabilities/session/rewind_ops.hpp"
#include "capabilities/session/rewind_state.hpp"
#include "capabilities/session/rewind_store.hpp"

namespace quorvel::capabilities::session {

inline constexpr std::string_view kNoWorkspaceSnapshot = "这个会话没有工作区快照";
inline constexpr std::string_view kWorkspaceUntouched = "这个会话还没有动过工作区";

class SessionRewindStore final : public RewindStore {
public:
    SessionRewindStore(SharedRewindState state, rewind::RewindFiles files)
        : state_(std::move(state)), files_(std::move(files)) {}

    // None when the session has no code rewind store.
    Result<std::optional<std::string>> capture(const std::string& pin) override;
    // The before tree of the first point that has one.
    Result<std::string> baseline() override;
    Result<std::vector<FileChangeSummary>> tree_changes(std::string_view from, std::string_view to) override;
    Result<std::string> store_git(const std::vector<std::string>& args,
                                  const std::vector<std::string>& operands) override;
    // Captures the tree the turn ended with, summarises the turn's changes and appends the point
    // to the ledger (the oldest dropped beyond 100).
    Result<void> save_turn_rewind_point(const TurnRewindRecord& record) override;

    // The ledger's points, those whose trees the store has lost without their trees.
    std::vector<RewindPoint> list_points() override;
    RewindStoreStatus status() override;
    // Files are restored when `code_only` asks for them, or when the store is there and the
    // point has a tree to go back to.
    Result<rewind::RewindReceipt> update_checkpoint(const RewindPoint& point,
                                                   std::optional<kernel::SessionSnapshot> target,
                                                   bool code_only) override;
    Result<void> finish_transaction(const rewind::RewindReceipt& receipt, FinishMode mode) override;

    const SharedRewindState& state() const { return state_; }
    const rewind::RewindFiles& files() const { return files_; }
    // Where free disk space is measured before a rewind (tests stand in a small disk).
    void set_free_disk_probe(rewind::FreeDiskProbe probe) { free_disk_ = std::move(probe); }

private:
    Result<RewindGitStoreHandle> code_store();

    SharedRewindState state_;
    rewind::RewindFiles files_;
    rewind::FreeDiskProbe free_disk_ = rewind::free_disk_bytes;
};

}  // namespace quorvel::capabilities::session
