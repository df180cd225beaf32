// The code rewind store as the session store and the coding runtime reach it: a private git
// repository per session that captures the working tree at every turn so that a turn's file
// changes can be taken back. The store itself is built elsewhere; this is its seam.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "capabilities/session/rewind_points.hpp"

namespace quorvel::kernel {
struct SessionSnapshot;
}

namespace quorvel::capabilities::session {

namespace rewind {
struct RewindReceipt;  // capabilities/session/rewind_transaction.hpp
}

// What the turn-end save keeps of one turn; the store adds the tree the turn ended with.
struct TurnRewindRecord {
    std::uint64_t turn_id = 0;
    std::uint64_t prompt_number = 0;
    std::string prompt_preview;
    std::optional<std::string> before_tree;
    bool operator==(const TurnRewindRecord&) const = default;
};

// How an open rewind transaction is finished: its rewind kept, undone, or kept only while the
// session's stored conversation is still the one the rewind left.
enum class FinishMode : std::uint8_t { commit, roll_back, commit_if_unchanged };

// What the store says about itself under its lock: a failure that blocks every rewind, and
// whether workspace files can be restored (turned off, or why setting the store up failed).
struct RewindStoreStatus {
    enum class Availability : std::uint8_t { available, disabled, setup_failed };
    std::optional<std::string> failure;
    Availability availability = Availability::available;
    std::string setup_failure;  // the failure text alone, for `setup_failed`
    bool operator==(const RewindStoreStatus&) const = default;
};

// Every operation blocks (git runs inside); callers keep them off the runtime's worker threads.
class RewindStore {
public:
    virtual ~RewindStore() = default;

    // Captures the working tree, pinned under `pin` until the turn is saved; the captured tree's
    // id, or none when the store had nothing to capture. Holds the store's operation guard.
    virtual Result<std::optional<std::string>> capture(const std::string& pin) = 0;
    // The tree the session's workspace started from; refusals carry the store's own texts.
    virtual Result<std::string> baseline() = 0;
    // The files that differ between two trees, with their line counts.
    virtual Result<std::vector<FileChangeSummary>> tree_changes(std::string_view from, std::string_view to) = 0;
    // git with the store's git directory and the working directory as its work tree, under the
    // store's in-process lock and its exclusive `operation.lock`; standard output on success, the
    // trimmed standard error as the failure on a non-zero exit. `operands` are never options.
    virtual Result<std::string> store_git(const std::vector<std::string>& args,
                                          const std::vector<std::string>& operands) = 0;
    // Saves the turn's rewind point into the session's rewind ledger.
    virtual Result<void> save_turn_rewind_point(const TurnRewindRecord& record) = 0;

    // The store's points in order; trees the store no longer holds are left out of the copy.
    virtual std::vector<RewindPoint> list_points() = 0;
    virtual RewindStoreStatus status() = 0;
    // Opens a rewind transaction to `point`: the ledger cut back to the points before it and the
    // workspace files changed since restored, as far as the store can; `code_only` demands the
    // files (no `target` then: the conversation stays). The journal stays on disk until the
    // transaction is finished.
    virtual Result<rewind::RewindReceipt> update_checkpoint(const RewindPoint& point,
                                                           std::optional<kernel::SessionSnapshot> target,
                                                           bool code_only) = 0;
    virtual Result<void> finish_transaction(const rewind::RewindReceipt& receipt, FinishMode mode) = 0;
};

using RewindStoreHandle = std::shared_ptr<RewindStore>;

// A fresh pin name: "refs/quorvel/capture/<process id>-<milliseconds since 1970>-<counter>".
std::string capture_pin_name(std::int64_t now_unix_ms);

// A tree id is a full object id: 40 or 64 lower-case hexadecimal digits.
Result<void> check_tree_id(std::string_view id);
// A plain relative path: not empty, not absolute, no "." or ".." component, no empty component,
// no NUL and no backslash.
Result<void> check_relative_path(std::string_view path);

}  // namespace quorvel::capabilities::session
