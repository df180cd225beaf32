// A session's rewind state, shared by its runtime behind one lock: the ledger's points, why
// rewinding is blocked, the turns whose trees are lost, and the code rewind store or why there
// is none.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "capabilities/session/rewind_git_store.hpp"
#include "capabilities/session/rewind_ledger.hpp"
#include "capabilities/session/rewind_points.hpp"

namespace quorvel::capabilities::session {

inline constexpr std::string_view kCodeRewindDisabled =
    "Code Rewind (workspace file restore) is turned off by QUORVEL_CODE_REWIND; unset it to turn it back on. "
    "Conversation Rewind remains available.";
inline constexpr std::string_view kCodeRewindUnavailable = "code rewind is unavailable";

// Why a session has no code rewind store.
struct RewindUnavailable {
    enum class Why { disabled, reason, invalid, io };
    Why why = Why::reason;
    std::string text;             // the reason, the offending id or path, or the I/O failure
    std::filesystem::path path;   // for an I/O failure: the path concerned
    // The disabled text, or "Code Rewind unavailable (setup failed): " and the failure.
    std::string display() const;
    bool operator==(const RewindUnavailable&) const = default;
};

struct RewindState {
    std::vector<RewindPoint> points;               // the ledger, oldest first
    std::optional<std::string> failure;            // set, every rewind is refused with it
    std::set<std::uint64_t> missing_turns;         // turns whose trees the store has lost
    RewindGitStoreHandle store;                    // the code rewind store, when available
    std::optional<RewindUnavailable> unavailable;  // why there is no store
};

struct RewindStateCell {
    std::mutex mutex;
    RewindState state;
};
using SharedRewindState = std::shared_ptr<RewindStateCell>;

namespace rewind {
// The ledger holds exactly these points, on disk first, then in the state; LedgerPersistence
// carrying the session store's text on failure.
Result<void> apply_points(const RewindFiles& files, RewindState& state, std::vector<RewindPoint> points);
}  // namespace rewind

}  // namespace quorvel::capabilities::session
