// The rewind ledger (`<id>.rewind`) and the rewind transaction journal (`<id>.rewind.txn`):
// their JSON forms, validation rules, bounded reads, safe writes and the journal's removal.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "capabilities/session/locks.hpp"
#include "capabilities/session/rewind_points.hpp"
#include "kernel/message.hpp"

namespace quorvel::capabilities::session::rewind {

inline constexpr std::uint64_t kLedgerLimit = 4194304;
inline constexpr std::uint64_t kJournalLimit = 71303168;
inline constexpr std::string_view kLedgerKind = "rewind ledger";
inline constexpr std::string_view kJournalKind = "rewind transaction";
inline constexpr std::size_t kMaxRewindPoints = 100;

struct RewindTransactionJournal {
    std::uint32_t version = 1;
    std::vector<RewindPoint> previous_points;
    std::vector<RewindPoint> retained_points;
    std::optional<std::string> recovery_tree;
    std::vector<std::string> restored_files;
    std::optional<kernel::SessionSnapshot> target_snapshot;
    bool committed = false;
};

// Where a session's rewind files live and the lease its runtime holds (null when none).
struct RewindFiles {
    std::filesystem::path dir;
    std::string session_id;
    std::shared_ptr<SessionLease> lease;
};

// The first broken rule as its message, none when the ledger is sound.
std::optional<std::string> validate_ledger(std::uint32_t version, std::span<const RewindPoint> points);
std::optional<std::string> validate_journal(const RewindTransactionJournal& journal);

// Compact JSON, fields in order, absent trees and snapshot written as null.
std::string encode_ledger(std::span<const RewindPoint> points);
Result<std::string> encode_journal(const RewindTransactionJournal& journal);
// Parsed and validated; the failure's message is the reason alone (callers add the path).
Result<std::vector<RewindPoint>> decode_ledger(std::string_view bytes);
Result<RewindTransactionJournal> decode_journal(std::string_view bytes);

// A missing ledger is an empty one; other failures are session store errors (TooLarge, Corrupt
// "{path}: {reason}").
Result<std::vector<RewindPoint>> read_ledger(const std::filesystem::path& dir, std::string_view id);
// Version 2 with these points, replaced whole (0600).
Result<void> write_ledger(const std::filesystem::path& dir, std::string_view id, std::span<const RewindPoint> points);
// None when there is no journal.
Result<std::optional<RewindTransactionJournal>> read_journal(const std::filesystem::path& dir, std::string_view id);
// Under the session's lease: validated, then replaced whole; LedgerPersistence on failure.
Result<void> write_journal(const RewindFiles& files, const RewindTransactionJournal& journal);
// Under the session's lease: the journal removed (one already gone counts as removed).
Result<void> clear_journal(const RewindFiles& files);

}  // namespace quorvel::capabilities::session::rewind
