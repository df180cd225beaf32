// Opening sessions by id, under a lease and for a runtime.
#include "capabilities/session/open_session.hpp"

#include <algorithm>

#include "base/log.hpp"
#include "base/text.hpp"
#include "capabilities/session/cutover.hpp"
#include "capabilities/session/event_log.hpp"
#include "capabilities/session/in_flight.hpp"
#include "capabilities/session/meta_store.hpp"
#include "capabilities/session/paths.hpp"
#include "capabilities/session/reconcile_meta.hpp"
#include "capabilities/session/store_error.hpp"

namespace quorvel::capabilities::session {

namespace fs = std::filesystem;
namespace ks = kernel::session;

namespace detail_open_session {

// Brings a stored session to the point where a runtime can read it and append to it. Both
// open_under_lease functions check the lease, refuse delegated or newer-format sessions, then
// branch on has_index: an indexed session is repaired in place, one without an index is loaded and
// cut over. open_for_runtime does the final load and looks for an unanswered prompt only while
// there is no index, so it has to run before the cut-over. The title and rewound-turn repairs are
// best effort, while failed checks, loads and cut-overs go back to the caller.
std::string store_error_text(const Error& error) {
    if (const SessionStoreError* e = store_error(error)) return e->display();
    return error.to_string();
}

// The in-flight snapshot is the opened conversation plus one prompt the user typed.
bool is_pending_prompt(const kernel::SessionSnapshot& inflight, const kernel::SessionSnapshot& opened) {
    // This test must come first: the comparison below reads as many in-flight messages as the
    // opened session has, and back() needs at least one. With 4 opened messages the snapshot must
    // hold exactly 5.
    if (inflight.messages.size() != opened.messages.size() + 1) return false;
    if (!std::equal(opened.messages.begin(), opened.messages.end(), inflight.messages.begin(),
                    [](const kernel::Message& a, const kernel::Message& b) { return kernel::messages_equal(a, b); }))
        return false;
    const kernel::Message& last = inflight.messages.back();
    return last.role == kernel::Role::User && !last.synthetic && !last.internal_origin && last.tool_calls.empty();
}

// A failure leaves the metadata as it was: the session still opens, its statistics stale.
void reconcile_rewound_turns_logged(const fs::path& dir, const SessionLease& lease) {
    if (auto done = reconcile_rewound_turns(dir, lease); !done)
        log::write(log::Level::warn, "quorvel_capabilities::session", "session metadata not reconciled with its log",
                   {log::Field("error", done.error().to_string())});
}

}  // namespace detail_open_session

Result<LoadedSession> open_session(const fs::path& dir, std::string_view id) {
    // The lock lives until the function returns, so the whole load happens under it.
    MetaLock lock = QV_TRY(lock_session_meta(dir, id));
    return load_session(dir, id, kNoByteLimit);
}

Result<void> refuse_delegated(const fs::path& dir, std::string_view id) {
    if (!has_index(dir, id)) return ok();
    const SessionMeta meta = QV_TRY(read_meta(dir, id));
    // The version is tested before the parent, so a newer-format session is reported as such even
    // if it is also delegated.
    if (meta.format_version > kNativeFormatVersion)
        return future_schema("session events", meta.format_version, kNativeFormatVersion);
    if (meta.parent) return invalid_id(std::string(id), "is kept under the session it was delegated from; open that one");
    return ok();
}

Result<bool> open_under_lease(const fs::path& dir, const SessionLease& lease, const Clock& clock) {
    QV_TRY(check_lease(dir, lease));
    QV_TRY(refuse_delegated(dir, lease.id));
    if (has_index(dir, lease.id)) {
        QV_TRY(migrate_legacy_leftovers(dir, lease.id));
        detail_open_session::reconcile_rewound_turns_logged(dir, lease);
        reconcile_user_title(dir, lease, clock);
        return false;
    }
    // The cut-over works from the fully loaded conversation, so a session that fails to load is
    // not converted.
    const LoadedSession loaded = QV_TRY(open_session(dir, lease.id));
    QV_TRY(cut_over_to_native(dir, lease.id, loaded));
    return true;
}

// Looks backwards for the newest title event of the session's own and appends a new one unless
// that event is user-set and has the same trimmed name. Metadata or a log that cannot be read ends
// the attempt quietly.
void reconcile_user_title(const fs::path& dir, const SessionLease& lease, const Clock& clock) {
    auto meta = read_meta(dir, lease.id);
    if (!meta || !meta->user_renamed) return;
    auto log = read_events_default(dir, lease.id, /*header_only=*/false);
    if (!log) return;
    const std::string name(text::trim(meta->name));
    if (name.empty()) return;

    const std::vector<ks::EventRecord>& records = log->records;
    const std::uint64_t inherited = log->header ? log->header->inherited : 0;
    // The first `inherited` records do not count as the session's own. With 10 records and 4
    // inherited, only the last 6 are searched; a header claiming 15 is clamped to 10, which leaves
    // an empty range instead of iterators outside the vector.
    const std::size_t own_from = static_cast<std::size_t>(std::min<std::uint64_t>(inherited, records.size()));
    for (auto it = records.rbegin(); it != records.rend() - static_cast<std::ptrdiff_t>(own_from); ++it) {
        const auto* titled = std::get_if<ks::ev::Titled>(&it->event);
        if (!titled) continue;
        if (titled->user_set && text::trim(titled->title) == name) return;
        // Only the newest own title counts, so an older matching one does not prevent the append.
        break;
    }
    std::uint64_t turn = 0;
    std::uint64_t seq = 0;
    // Unlike the title search, this covers inherited records too, so the new sequence number lies
    // above every one in the log.
    for (const auto& record : records) {
        turn = std::max(turn, ks::event_turn(record.event));
        seq = std::max(seq, record.seq);
    }
    // The event joins the highest turn seen instead of starting another. If the highest sequence
    // number is 41 it gets 42; an empty log gives turn 0 and sequence 1.
    const ks::EventRecord titled{ks::ev::Titled{turn, name, /*user_set=*/true}, seq + 1, now_unix_ms(clock)};
    (void)append_events(dir, lease, {titled});
}

Result<OpenedSession> open_under_lease_with_history(const fs::path& dir, const SessionLease& lease,
                                                    std::vector<std::string>& warnings, const Clock& clock) {
    QV_TRY(check_lease(dir, lease));
    QV_TRY(refuse_delegated(dir, lease.id));
    if (!has_index(dir, lease.id)) {
        // This has to precede the cut-over: once an index exists, open_for_runtime returns before
        // it looks at the in-flight snapshot.
        OpenedSession legacy = QV_TRY(open_for_runtime(dir, lease, warnings));
        QV_TRY(cut_over_to_native(dir, lease.id, legacy.session));
        LoadedSession reopened = QV_TRY(open_session(dir, lease.id));
        // The conversation comes from the reload after the cut-over, but the prompt can come only
        // from the earlier legacy open.
        return OpenedSession{std::move(reopened), std::move(legacy.pending_prompt)};
    }
    QV_TRY(migrate_legacy_leftovers(dir, lease.id));
    detail_open_session::reconcile_rewound_turns_logged(dir, lease);
    reconcile_user_title(dir, lease, clock);
    return open_for_runtime(dir, lease, warnings);
}

Result<OpenedSession> open_for_runtime(const fs::path& dir, const SessionLease& lease,
                                       std::vector<std::string>& warnings) {
    using namespace detail_open_session;
    QV_TRY(check_lease(dir, lease));
    OpenedSession opened{QV_TRY(open_session(dir, lease.id)), std::nullopt};
    if (has_index(dir, lease.id)) return opened;

    auto inflight = read_inflight_snapshot(dir, lease.id);
    if (!inflight) {
        warnings.push_back("the prompt session " + lease.id +
                           " was answering when it stopped could not be read and was dropped: " +
                           store_error_text(inflight.error()));
        // The unreadable snapshot is removed so that later opens do not meet it again; the session
        // itself still opens.
        remove_inflight_snapshot(dir, lease.id);
        return opened;
    }
    // Two layers are tested: the result above says whether reading worked, the optional here
    // whether there was a snapshot at all.
    if (!*inflight) return opened;
    const InflightSnapshot& record = **inflight;
    if (is_pending_prompt(record.snapshot, opened.session.snapshot)) {
        // An unsafe prompt is not offered, but its file stays for the checkpoints to replace.
        if (record.replay_safe) opened.pending_prompt = record.snapshot.messages.back();
        return opened;
    }
    // Reached when the snapshot is not the conversation plus one typed prompt, for instance when
    // both have the same length. Nothing in it is offered, so it is dropped.
    remove_inflight_snapshot(dir, lease.id);
    return opened;
}

}  // namespace quorvel::capabilities::session
