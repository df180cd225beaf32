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

namespace quorvel::capabilities::session {

// What the turn-end save keeps of one turn; the store adds the tree the turn ended with.
struct TurnRewindRecord {
    std::uint64_t turn_id = 0;
    std::uint64_t prompt_number = 0;
    std::string prompt_preview;
    std::optional<std::string> before_tree;
    bool operator==(const TurnRewindRecord&) const = default;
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
