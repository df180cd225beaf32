// Reconciling a native session's metadata with the rewinds its event log holds.
#include "capabilities/session/reconcile_meta.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <string>
#include <variant>

#include "capabilities/session/commit.hpp"
#include "capabilities/session/event_log.hpp"
#include "capabilities/session/files.hpp"
#include "capabilities/session/load.hpp"
#include "capabilities/session/meta.hpp"
#include "capabilities/session/meta_store.hpp"
#include "capabilities/session/paths.hpp"
#include "capabilities/session/presentation.hpp"
#include "capabilities/session/store_error.hpp"
#include "capabilities/session/usage_stats.hpp"
#include "kernel/message_assembly.hpp"

namespace quorvel::capabilities::session {

namespace {

namespace ks = kernel::session;

constexpr std::string_view kReconcileOperation = "reconcile native metadata with rewound turns";

bool counts_rewound_turn(const TurnStat& stat, const std::set<std::uint64_t>& rewound) {
    return stat.position_valid && stat.turn_id != 0 && rewound.contains(stat.turn_id);
}

// Whether the log's bytes name a rewind event anywhere. Every rewind is written with its kind as
// the plain text below, so a log without it holds none and need not be parsed at all: opening
// a long session stays one parse of its log. Read in blocks, with the text's length less one
// carried over, so a name split between two blocks is still seen.
Result<bool> log_may_hold_rewind(const std::filesystem::path& dir, std::string_view id) {
    constexpr std::string_view kRewindKind = "\"rewound\"";
    const std::filesystem::path path = QV_TRY(native_events_path(dir, id));
    UniqueFd fd = QV_TRY(open_regular_file(path));
    std::string window;
    char block[65536];
    for (;;) {
        const ssize_t n = ::read(fd.get(), block, sizeof block);
        if (n < 0) {
            if (errno == EINTR) continue;
            return io_error(path, errno);
        }
        if (n == 0) return false;
        window.append(block, static_cast<std::size_t>(n));
        if (window.find(kRewindKind) != std::string::npos) return true;
        window.erase(0, window.size() - std::min(window.size(), kRewindKind.size() - 1));
    }
}

}  // namespace

std::set<std::uint64_t> rewound_turn_ids(const std::vector<ks::EventRecord>& records) {
    const bool any_rewind = std::any_of(records.begin(), records.end(), [](const ks::EventRecord& r) {
        return std::holds_alternative<ks::ev::Rewound>(r.event);
    });
    if (!any_rewind) return {};
    std::vector<ks::EventRecord> unrewound;
    unrewound.reserve(records.size());
    for (const ks::EventRecord& r : records)
        if (!std::holds_alternative<ks::ev::Rewound>(r.event)) unrewound.push_back(r);
    const std::set<std::uint64_t> live = kernel::message::live_turn_ids(records);
    std::set<std::uint64_t> rewound;
    for (const std::uint64_t turn : kernel::message::live_turn_ids(unrewound))
        if (!live.contains(turn)) rewound.insert(turn);
    return rewound;
}

Result<bool> reconcile_rewound_turns(const std::filesystem::path& dir, const SessionLease& lease) {
    const std::string& id = lease.id;
    if (!has_index(dir, id)) return false;
    // Most logs hold no rewind at all: they are looked at without parsing and without the lock.
    if (!QV_TRY(log_may_hold_rewind(dir, id))) return false;
    // Read once: under the lease only this process appends to the log, so the lock below guards
    // the metadata alone.
    const std::vector<ks::EventRecord> records = QV_TRY(load_event_state(dir, id));
    std::int64_t newest_rewind = 0;
    for (const ks::EventRecord& r : records)
        if (std::holds_alternative<ks::ev::Rewound>(r.event)) newest_rewind = std::max(newest_rewind, static_cast<std::int64_t>(r.at));
    // A settled session without statistics needs no turn-by-turn look at the log.
    if (const SessionMeta seen = QV_TRY(read_meta(dir, id)); seen.turn_stats.empty() && newest_rewind <= seen.updated_at)
        return false;
    const std::set<std::uint64_t> rewound = rewound_turn_ids(records);
    if (rewound.empty()) return false;
    MetaLock lock = QV_TRY(lock_session_meta(dir, id));
    StoredMeta stored = QV_TRY(read_meta_for_update(dir, id));
    SessionMeta& meta = stored.meta;
    // The commit stamps the metadata with the time of the events it appended and drops the
    // rewound turns' statistics: either left undone shows a commit that never happened.
    const bool stale_stats = std::any_of(meta.turn_stats.begin(), meta.turn_stats.end(),
                                         [&](const TurnStat& stat) { return counts_rewound_turn(stat, rewound); });
    if (!stale_stats && newest_rewind <= meta.updated_at) return false;
    QV_TRY(check_lease(dir, lease));
    if (meta.owner != StorageOwner::Native) return ownership_conflict(id, meta.owner, std::string(kReconcileOperation));

    std::vector<TurnStat> kept;
    for (TurnStat& stat : meta.turn_stats) {
        if (counts_rewound_turn(stat, rewound)) {
            detach_turn_usage(meta, stat);  // the usage stays among the detached totals
            continue;
        }
        kept.push_back(std::move(stat));
    }
    meta.turn_stats = std::move(kept);
    const std::size_t messages = history_from_records(records).messages.size();
    if (meta.turn_stats.size() > std::numeric_limits<std::uint32_t>::max() ||
        messages > std::numeric_limits<std::uint32_t>::max())
        return corrupt("session metadata reconciliation", "turn or message count exceeds native metadata");
    meta.turn_count = static_cast<std::uint32_t>(meta.turn_stats.size());
    meta.message_count = static_cast<std::uint32_t>(messages);
    meta.updated_at = std::max(meta.updated_at, newest_rewind);
    meta.format_version = std::max(meta.format_version, kNativeFormatVersion);
    QV_TRY(check_id_unchanged(id, meta));
    QV_TRY(validate_meta(meta));

    std::vector<CommitEntry> entries;
    if (std::optional<StoredPresentation> shown = QV_TRY(load_presentation_opt(dir, id))) {
        PresentationFile presentation = shown->presentation;
        std::erase_if(presentation.entries, [&](const PresentationEntry& entry) {
            return entry.anchor.kind == DisplayAnchor::Kind::AfterTurn && rewound.contains(entry.anchor.turn_id);
        });
        if (!presentations_equal(presentation, shown->presentation)) {
            QV_TRY(validate_presentation(presentation));
            entries.push_back(CommitEntry{QV_TRY(ui_path(dir, id)), QV_TRY(encode_presentation(presentation, "presentation")),
                                          std::move(shown->bytes), CommitKind::Presentation});
        }
    }
    entries.push_back(CommitEntry{QV_TRY(meta_path(dir, id)), QV_TRY(encode_meta(meta, "session meta")),
                                  std::move(stored.bytes), CommitKind::Metadata});
    QV_TRY(commit_files(id, entries));
    return true;
}

}  // namespace quorvel::capabilities::session
