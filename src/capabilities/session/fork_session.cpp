// Forking: the clean-up of half-made forks, the native copy with its inherited count, the legacy
// copy through the import, and the opened result.
#include "capabilities/session/fork_session.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "capabilities/session/delete_session.hpp"
#include "capabilities/session/event_log.hpp"
#include "capabilities/session/legacy_import.hpp"
#include "capabilities/session/naming.hpp"
#include "capabilities/session/open_session.hpp"
#include "capabilities/session/paths.hpp"

namespace quorvel::capabilities::session {

namespace fs = std::filesystem;

namespace fork_session_detail {

constexpr std::string_view kForkRefusedExtensions[] = {"index", "events", "meta", "snapshot", "json"};

bool nothing_added(const SessionMeta& meta) {
    return meta.fork_info && meta.message_count == meta.fork_info->base_message_count &&
           meta.turn_count == meta.fork_info->base_turn_count;
}

// The log of a fork that never got its events: no file, or an empty regular one (never followed).
bool log_missing_or_empty(const fs::path& dir, std::string_view id) {
    auto path = events_path(dir, id);
    if (!path) return false;
    struct stat st {};
    if (::lstat(path->c_str(), &st) != 0) return errno == ENOENT;
    return S_ISREG(st.st_mode) && st.st_size == 0;
}

void remove_half_made_forks(const fs::path& dir, const SessionMeta& parent, const std::string& root_id,
                            std::int64_t forked_at_ms) {
    for (const SessionMeta& listed : list_root_metas(dir)) {
        if (listed.id == parent.id || listed.id == root_id || !nothing_added(listed)) continue;
        if (listed.fork_info->root_id != root_id || listed.fork_info->forked_at_ms != forked_at_ms) continue;
        auto lease = acquire_lease(dir, listed.id);
        if (!lease) continue;
        auto opened = open_session(dir, listed.id);
        if (!opened) continue;
        const SessionMeta& meta = opened->meta;
        if (meta.fork_info != listed.fork_info || !nothing_added(meta) || meta.updated_at != meta.fork_info->forked_at_ms)
            continue;
        if (log_missing_or_empty(dir, listed.id)) (void)delete_session_files(dir, **lease);
    }
}

// The parent's log is read once and the fork's log written whole with its header, so a fork cut
// short (even by a kill) never holds part of the history, and copied title events never rename it.
Result<void> copy_native(const fs::path& dir, const SessionLease& lease, const LoadedSession& parent,
                         const SessionMeta& meta, std::int64_t forked_at_ms) {
    EventLog log = QV_TRY(read_events_default(dir, parent.meta.id, /*header_only=*/false));
    if (!log.header) return missing_header(parent.meta.id);
    SessionHeader header = std::move(*log.header);
    header.id = meta.id;
    header.parent = parent.meta.id;
    header.inherited = log.records.size();
    header.created_at = forked_at_ms < 0 ? 0 : static_cast<std::uint64_t>(forked_at_ms);
    QV_TRY(create_event_session(dir, lease, header, meta, log.records));

    auto presented = [&]() -> Result<void> {
        MetaLock lock = QV_TRY(lock_session_meta(dir, meta.id));
        QV_TRY(ensure_not_legacy_owned(dir, meta.id, "write presentation"));
        return write_presentation(dir, meta.id, parent.presentation);
    }();
    if (presented) return ok();
    auto removed = delete_session_files(dir, lease);
    if (!removed) return removed.error();
    return presented.error();
}

}  // namespace fork_session_detail

SessionMeta fork_meta(const SessionMeta& parent, std::string_view new_id, std::int64_t forked_at_ms) {
    SessionMeta meta = parent;
    meta.id = std::string(new_id);
    if (is_placeholder_name(parent.name, parent.id)) meta.name = "session-" + meta.id;
    meta.created_at = forked_at_ms;
    meta.updated_at = forked_at_ms;
    meta.owner = StorageOwner::Native;
    meta.import_info.reset();
    meta.fork_info = ForkInfo{parent.fork_info ? parent.fork_info->root_id : parent.id, parent.id, forked_at_ms,
                              parent.message_count, parent.turn_count};
    return meta;
}

Result<ForkedSession> fork_session(const fs::path& dir, std::string_view parent_id, std::string_view new_id,
                                   std::int64_t forked_at_ms) {
    using namespace fork_session_detail;
    // An import under the parent's own id would rewrite a legacy parent as a fork of itself.
    if (new_id == parent_id) return invalid_id(std::string(new_id), "a fork needs an id other than its parent's");
    const LoadedSession parent = QV_TRY(open_session(dir, parent_id));
    const std::string root_id = parent.meta.fork_info ? parent.meta.fork_info->root_id : parent.meta.id;
    remove_half_made_forks(dir, parent.meta, root_id, forked_at_ms);

    std::shared_ptr<SessionLease> lease = QV_TRY(acquire_lease(dir, new_id));
    // The import would replace a legacy session of that id, and a native fork beside a single-file
    // session would hide it from the catalogue: the new id must name no session at all.
    QV_TRY(refuse_existing_session_files(dir, new_id, kForkRefusedExtensions));
    const SessionMeta meta = fork_meta(parent.meta, new_id, forked_at_ms);
    if (has_index(dir, parent.meta.id)) {
        QV_TRY(copy_native(dir, *lease, parent, meta, forked_at_ms));
    } else {
        QV_TRY(import_session(dir, *lease, parent.snapshot, parent.presentation, meta));
    }
    LoadedSession opened = QV_TRY(open_session(dir, new_id));
    return ForkedSession{std::move(opened), std::move(lease)};
}

}  // namespace quorvel::capabilities::session
